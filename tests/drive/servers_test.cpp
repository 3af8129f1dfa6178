// The drive commands that change folders (create_folder, rename_entry, delete_entry) and the
// listings (list_dir, list_zones) against every standard WebDAV server we support (the vault's
// Apache, lighttpd, nginx, all serving the vault's drive tree). The commands take drive paths
// without a trailing "/"; they must still reach folders as collections.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/connection.hpp"
#include "drive/drive_fixture.hpp"
#include "support/dav_servers.hpp"

namespace ombrix::testing {
namespace {

using commands::Json;
namespace vt = ::ombrix::testing;

// Parameterised fixture: GetParam() is a server name from dav_server_names(). Each test gets its
// own remote folder under the vault's writable zone. The folder is recreated empty before the test
// and removed after it, so the cases below can count exactly what the folder holds.
class DriveServers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // For a parameterised test, name() ends in "/" plus the name chosen at instantiation, so the
    // folder is named after the server, e.g. "<zone>/commandes nginx". With no "/", rfind gives
    // npos, npos + 1 wraps to 0 and the whole name is used. The space in the name puts the
    // listings and commands on a path that needs escaping.
    folder_ = vault().writable_zone + "/commandes " + name.substr(name.rfind('/') + 1);
    // Removing before creating clears whatever an interrupted earlier run left under the same
    // name, so make_remote_folder starts from nothing.
    remove_remote(folder_);
    make_remote_folder(folder_);
  }
  void TearDown() override { remove_remote(folder_); }

  // An application connected to the server under test.
  std::unique_ptr<AppFixture> app() const {
    // The server named by the parameter overrides the vault's URL and username. Every other
    // setting comes from vault_settings().
    const DavServer& server = dav_server(GetParam());
    config::Settings settings = vault_settings();
    settings.webdav_url = server.webdav_url;
    settings.username = server.username;
    auto made = std::make_unique<AppFixture>(std::move(settings));
    auto connection = app::make_connection(server.webdav_url, server.username, server.password);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed connection is recorded and the fixture is still returned, without a connection, so
    // the test's later calls fail instead.
    EXPECT_TRUE(connection) << connection.error().message();
    if (connection) made->state().set_connection(*connection);
    return made;
  }
  // Joins with a single "/" and never adds a trailing one, matching how the commands take folder
  // paths.
  std::string remote(const std::string& relative) const { return folder_ + "/" + relative; }

  std::string folder_;
};

// Sorted so the comparison does not depend on the order the server lists entries in. at() throws
// if an entry has no "name".
std::vector<std::string> names_in(const Json& listing) {
  std::vector<std::string> names;
  for (const Json& entry : listing) names.push_back(entry.at("name").get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

// The cases run in order and depend on each other. The folder is created, then a subfolder inside
// it. A child of a missing parent fails. The folder is renamed and the file moved into it. A
// missing source fails to rename. The file is deleted, then the renamed folder. The same folder
// deleted a second time is not found.
TEST_P(DriveServers, FolderCommandsReachFoldersAsCollections) {
  auto drive = app();
  put_remote_file(remote("fichier é.txt"), "F");

  const struct {
    const char* command;
    Json args;
    const char* outcome;  // "" for success
  } cases[] = {
      {"create_folder", {{"path", remote("Été 2024")}}, ""},
      {"create_folder", {{"path", remote("Été 2024/Sous dossier")}}, ""},
      {"create_folder", {{"path", remote("absent/enfant")}}, "missing_parent"},
      {"rename_entry", {{"from", remote("Été 2024")}, {"to", remote("Déplacé #1")}}, ""},
      {"rename_entry", {{"from", remote("fichier é.txt")}, {"to", remote("Déplacé #1/f.txt")}}, ""},
      {"rename_entry", {{"from", remote("absent")}, {"to", remote("ailleurs")}}, "not_found"},
      {"delete_entry", {{"path", remote("Déplacé #1/f.txt")}}, ""},
      {"delete_entry", {{"path", remote("Déplacé #1")}}, ""},
      {"delete_entry", {{"path", remote("Déplacé #1")}}, "not_found"},
  };
  // The trace names the command and its JSON arguments, so a failure inside the loop shows which
  // case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const auto outcome = drive->call(c.command, c.args);
    if (std::string(c.outcome).empty()) {
      EXPECT_EQ(answered(outcome), nullptr);
    } else {
      EXPECT_EQ(code_of(outcome), c.outcome);
    }
    // Only successful create_folder cases are checked on the server directly. Renames and deletes
    // are judged by the three checks after the loop.
    if (c.args.contains("path") && std::string(c.command) == "create_folder" &&
        std::string(c.outcome).empty()) {
      EXPECT_TRUE(remote_exists(c.args["path"].get<std::string>()));
    }
  }
  // After the sequence, "Été 2024" was renamed away, "Déplacé #1" was deleted, and the file was
  // moved then deleted, so none of the three paths may remain.
  EXPECT_FALSE(remote_exists(remote("Été 2024")));
  EXPECT_FALSE(remote_exists(remote("Déplacé #1")));
  EXPECT_FALSE(remote_exists(remote("fichier é.txt")));
}

// One file and one folder, both with spaces and accents, are listed. The listing must give their
// names as written and their paths relative to the test folder.
TEST_P(DriveServers, ListingsShowNamesWithSpacesAndAccents) {
  auto drive = app();
  put_remote_file(remote("Relevé été.pdf"), "relevé");
  make_remote_folder(remote("Dossier à part"));
  // The folder itself is listed by its path without a trailing "/".
  const Json listed = answered(drive->call("list_dir", {{"path", folder_}}));
  // The expected names are in sorted order: "Dossier à part" comes before "Relevé été.pdf" because
  // 'D' sorts before 'R'.
  EXPECT_EQ(names_in(listed), (std::vector<std::string>{"Dossier à part", "Relevé été.pdf"}));
  for (const Json& entry : listed) {
    SCOPED_TRACE(entry.dump());
    // The path of each entry must equal the test folder plus "/" plus the entry's own name.
    EXPECT_EQ(entry.at("path"), remote(entry.at("name").get<std::string>()));
    // isDir must be true for the folder entry only, and false for the PDF.
    EXPECT_EQ(entry.at("isDir"), entry.at("name") == "Dossier à part");
  }

  const Json zones = answered(drive->call("list_zones"));
  bool found = false;
  for (const Json& zone : zones) {
    // Zones other than the vault's writable zone are skipped. found then records that this zone
    // was listed at all.
    if (zone.at("path") != vault().writable_zone) continue;
    found = true;
    EXPECT_EQ(zone.at("writable"), true) << zone.dump();
    EXPECT_TRUE(zone.at("allow").is_string()) << "the zone's OPTIONS answered " << zone.dump();
  }
  EXPECT_TRUE(found) << zones.dump();
}

// The name generator returns the server name itself. This becomes the suffix after "/" that SetUp
// reads to name each test's folder.
INSTANTIATE_TEST_SUITE_P(Servers, DriveServers, ::testing::ValuesIn(dav_server_names()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
}  // namespace ombrix::testing
