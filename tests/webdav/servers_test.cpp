// WebDavClient against every standard WebDAV server we support (the vault's Apache, lighttpd,
// nginx), all serving the vault's drive tree: folders created, moved and deleted under their
// collection URLs, files with names that need encoding, zone OPTIONS, and why the trailing "/"
// matters (the same requests to the bare folder URL are refused or redirected by some servers).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/dav_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "webdav/client.hpp"
#include "webdav/print_error.hpp"

namespace ombrix::webdav {
namespace {

using ::ombrix::testing::TempDir;
namespace vt = ::ombrix::testing;

// Each test works in its own folder of the writable zone, made fresh and removed afterwards.
class ServersTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds the client from the credentials of the server named by the parameter. It then derives a
  // single-segment folder name from the test name, in which '/' becomes '.'
  // (FoldersAreCreatedMovedAndDeleted/apache becomes FoldersAreCreatedMovedAndDeleted.apache).
  // Removing before making means a folder left by an earlier run doesn't make the creation fail.
  void SetUp() override {
    const vt::DavServer& server = vt::dav_server(GetParam());
    ASSERT_FALSE(server.webdav_url.empty());
    auto made = WebDavClient::create(server.webdav_url, server.username, server.password);
    ASSERT_TRUE(made) << made.error().diagnostic();
    // Held in an optional because the client only exists once create has succeeded.
    client_.emplace(*made);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->name());
    std::replace(name.begin(), name.end(), '/', '.');
    folder_ = vt::vault().writable_zone + "/serveurs " + name;
    vt::remove_remote(folder_);
    vt::make_remote_folder(folder_);
  }
  void TearDown() override {
    // Empty when SetUp stopped before naming the folder, for example on a failed assertion, so
    // nothing is removed then.
    if (!folder_.empty()) vt::remove_remote(folder_);
  }

  // Only valid after SetUp has succeeded.
  const WebDavClient& client() const { return *client_; }
  std::string at(const std::string& relative) const { return folder_ + "/" + relative; }

  std::optional<WebDavClient> client_;
  std::string folder_;
  TempDir local_;
};

// Sorting makes the comparison independent of the order in which the server lists entries.
std::vector<std::string> sorted_names(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> names;
  for (const RemoteEntry& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(ServersTest, FoldersAreCreatedMovedAndDeleted) {
  const std::string made = at("Été 2024");
  Status created = client().mkcol(made);
  ASSERT_TRUE(created) << created.error().diagnostic();
  EXPECT_TRUE(vt::remote_exists(made));
  Status nested = client().mkcol(made + "/Sous-dossier");
  ASSERT_TRUE(nested) << nested.error().diagnostic();
  // A parent that doesn't exist is reported as missing_parent, not as not_found.
  EXPECT_EQ(client().mkcol(at("Absent/Enfant")).error(), AppError::missing_parent());
  vt::put_remote_file(made + "/Sous-dossier/note.txt", "note");

  // The listing shows the new folders as folders, under paths without a trailing "/".
  auto listed = client().propfind(folder_, 1);
  ASSERT_TRUE(listed) << listed.error().diagnostic();
  // Depth 1 lists only direct children, and the listed folder itself isn't among them, so the one
  // new folder is the only entry and its subfolder doesn't appear.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, made);
  EXPECT_EQ((*listed)[0].name, "Été 2024");
  EXPECT_TRUE((*listed)[0].is_dir);
  EXPECT_EQ((*listed)[0].size, std::nullopt);
  auto itself = client().stat(made);
  ASSERT_TRUE(itself) << itself.error().diagnostic();
  // stat gives a result holding an optional entry; the inner value is present because the folder
  // exists.
  ASSERT_TRUE(itself->has_value());
  EXPECT_TRUE((*itself)->is_dir);
  EXPECT_EQ((*itself)->path, made);

  // A folder moves with its contents, to a name that needs encoding.
  const std::string moved = at("Déplacé #1 [a]");
  Status renamed = client().move_folder(made, moved, false);
  ASSERT_TRUE(renamed) << renamed.error().diagnostic();
  EXPECT_FALSE(vt::remote_exists(made));
  EXPECT_EQ(vt::read_remote_file(moved + "/Sous-dossier/note.txt"), "note");

  // Onto an existing folder, without overwriting: refused, nothing moves.
  vt::make_remote_folder(at("Occupé"));
  // With overwrite false, an existing target makes the move fail with already_exists.
  EXPECT_EQ(client().move_folder(moved, at("Occupé"), false).error(), AppError::already_exists());
  EXPECT_TRUE(vt::remote_exists(moved + "/Sous-dossier/note.txt"));

  Status removed = client().remove_folder(moved);
  ASSERT_TRUE(removed) << removed.error().diagnostic();
  EXPECT_FALSE(vt::remote_exists(moved));
  // A second removal of the same folder reports not_found.
  EXPECT_EQ(client().remove_folder(moved).error(), AppError::not_found());
}

TEST_P(ServersTest, FilesWithNamesThatNeedEncodingArePutListedMovedAndDeleted) {
  // Spaces, accents, '#', '%', brackets, braces, non-Latin letters and '+', '=', '&', ';' each
  // exercise encoding on the way up and decoding when the listing comes back.
  const std::vector<std::string> names = {
      "a b.txt",          "Relevé été.pdf", "dièse #1.txt", "100% sûr.txt", "[crochets] {x}.txt",
      "Ünïcödé 日本.txt", "a+b=c&d;e.txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // One local file is rewritten before each upload with content that embeds the name, so each
    // remote file's content and size identify it.
    vt::write_file(local_.path() / "upload.bin", "contenu de " + name);
    const Status put = client().put(at(name), local_.path() / "upload.bin");
    ASSERT_TRUE(put) << put.error().diagnostic();
    EXPECT_EQ(vt::read_remote_file(at(name)), "contenu de " + name);
  }
  vt::make_remote_folder(at("Dossier à accents"));

  auto listed = client().propfind(folder_, 1);
  ASSERT_TRUE(listed) << listed.error().diagnostic();
  std::vector<std::string> expected = names;
  expected.push_back("Dossier à accents");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_names(*listed), expected);
  for (const RemoteEntry& entry : *listed) {
    SCOPED_TRACE(entry.path);
    // Each path must come back as the folder plus the decoded name, which shows that the listing's
    // hrefs are decoded.
    EXPECT_EQ(entry.path, at(entry.name));
    EXPECT_EQ(entry.is_dir, entry.name == "Dossier à accents");
    if (!entry.is_dir) {
      // Sizes are in bytes, so names with multi-byte characters give sizes larger than their
      // character count.
      EXPECT_EQ(entry.size, ("contenu de " + entry.name).size());
    }
    EXPECT_TRUE(entry.last_modified.has_value());
  }

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Status moved = client().move_to(at(name), at("Dossier à accents/" + name), false);
    ASSERT_TRUE(moved) << moved.error().diagnostic();
    EXPECT_EQ(vt::read_remote_file(at("Dossier à accents/" + name)), "contenu de " + name);
  }
  vt::put_remote_file(at("cible.txt"), "cible");
  // The refused move must leave the target's content unchanged.
  EXPECT_EQ(client().move_to(at("Dossier à accents/a b.txt"), at("cible.txt"), false).error(),
            AppError::already_exists());
  EXPECT_EQ(vt::read_remote_file(at("cible.txt")), "cible");

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Status removed = client().remove(at("Dossier à accents/" + name));
    ASSERT_TRUE(removed) << removed.error().diagnostic();
    EXPECT_FALSE(vt::remote_exists(at("Dossier à accents/" + name)));
  }
  EXPECT_EQ(client().remove(at("absent.txt")).error(), AppError::not_found());
  auto emptied = client().propfind(at("Dossier à accents"), 1);
  ASSERT_TRUE(emptied) << emptied.error().diagnostic();
  // Once every file is removed, the listing is empty, which also shows the folder isn't listed as
  // its own child.
  EXPECT_TRUE(emptied->empty());
}

TEST_P(ServersTest, ZoneOptionsAnswerAndListPut) {
  // folder_request is used instead of request: the next test shows lighttpd answering OPTIONS on
  // the bare folder URL with a 301.
  auto answer = client().send(client().folder_request("OPTIONS", vt::vault().writable_zone));
  ASSERT_TRUE(answer) << answer.error().diagnostic();
  const std::optional<std::string> allow = answer->header("Allow");
  ASSERT_TRUE(allow.has_value());
  EXPECT_NE(allow->find("PUT"), std::string::npos) << *allow;
  EXPECT_NE(allow->find("PROPFIND"), std::string::npos) << *allow;
}

// The same folder operations sent to the bare folder URL (no trailing "/"): what each server does
// with them. This is why the client names folders as collections.
TEST_P(ServersTest, BareFolderUrlsAreRefusedOrRedirectedBySomeServers) {
  // Each server column holds the error expected from that server; nullopt means success.
  struct Case {
    const char* method;
    std::optional<AppError> apache, lighttpd, nginx;  // none: success
  };
  const std::vector<Case> cases = {
      {"MKCOL", std::nullopt, std::nullopt, AppError::missing_parent()},
      {"OPTIONS", std::nullopt, AppError::http(301), std::nullopt},
      {"MOVE", std::nullopt, AppError::http(308), AppError::http(400)},
      {"DELETE", std::nullopt, std::nullopt, AppError::missing_parent()},
  };
  const std::string folder = at("Nu");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string method = c.method;
    // Every method but MKCOL needs the folder to exist first; MKCOL creates it.
    if (method != "MKCOL") vt::make_remote_folder(folder);
    Request request = client().request(method, folder);
    // MOVE needs a Destination header, given as the client's URL for the target path.
    if (method == "MOVE") request.header("Destination", client().url(at("Nu déplacé")));
    Result<Response> answer = client().send(std::move(request));
    // Any parameter other than apache or lighttpd takes the nginx column.
    const std::optional<AppError>& expected = GetParam() == "apache"     ? c.apache
                                              : GetParam() == "lighttpd" ? c.lighttpd
                                                                         : c.nginx;
    if (expected) {
      // On an unexpected success, the status is printed to show what the server did instead.
      ASSERT_FALSE(answer) << "status " << answer->status;
      EXPECT_EQ(answer.error(), *expected) << answer.error().diagnostic();
    } else {
      EXPECT_TRUE(answer) << answer.error().diagnostic();
    }
    // Both paths are cleared after each case, so the next case starts with no folder, as MKCOL
    // requires.
    vt::remove_remote(folder);
    vt::remove_remote(at("Nu déplacé"));
  }
}

// One instance per server name. The generator uses the bare name as the suffix, which is also what
// SetUp's folder name ends with.
INSTANTIATE_TEST_SUITE_P(Servers, ServersTest, ::testing::ValuesIn(vt::dav_server_names()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
}  // namespace ombrix::webdav
