// The one-answer listing of a zone against a drive that allows it (the development vault started
// with --depth-infinity, Apache's DavDepthInfinity On): one PROPFIND lists the zone, the walk
// finds exactly what the folder-by-folder walk finds on the same tree (a table of trees), and a
// sync pass with it produces the same local tree as one without.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "listing_log.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/precondition_probe.hpp"
#include "sync/remote_walk.hpp"
#include "sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;
using Entries = std::map<std::string, webdav::RemoteEntry>;

// Every test of this program runs against a vault that answers "Depth: infinity".
class DepthInfinityTest : public SyncFixture {
 protected:
  void SetUp() override {
    vault::use_vault_options({.depth_infinity = true});
    SyncFixture::SetUp();
  }
};

// The walk's table by path, entity tags aside (Apache marks a tag weak during the second of the
// file's last change: the same version).
Entries comparable(const RemoteTable& table) {
  Entries entries;
  for (const RemoteTable::Item& item : table) {
    webdav::RemoteEntry entry = RemoteTable::entry_of(item);
    if (entry.etag && webdav::is_weak_etag(*entry.etag)) entry.etag = entry.etag->substr(2);
    EXPECT_TRUE(entries.emplace(entry.path, entry).second) << "listed twice: " << entry.path;
  }
  return entries;
}

TEST_F(DepthInfinityTest, OneRequestListsTheZoneAsTheFolderWalkDoes) {
  struct Case {
    std::string name;
    std::vector<std::string> files;     // relative to the zone
    std::vector<std::string> folders;   // empty folders, relative to the zone
    std::vector<std::string> excluded;  // relative to the zone
    // Whether one answer serves. An empty zone, or folders with nothing below any of them, is
    // what a server that ignored the depth would answer too: checked folder by folder.
    bool one_request;
    std::vector<std::string> expected;  // relative paths the walk finds
  };
  const std::vector<Case> cases = {
      {"empty zone", {}, {}, {}, false, {}},
      {"files only", {"a.txt", "b.pdf"}, {}, {}, true, {"a.txt", "b.pdf"}},
      {"empty folders only", {}, {"a", "b"}, {}, false, {"a", "b"}},
      {"nested folders",
       {"a/b/c/d.txt", "a/e.txt", "f.txt", "g/h/i/j/k.bin"},
       {"l", "a/b/m"},
       {},
       true,
       {"a", "a/b", "a/b/c", "a/b/c/d.txt", "a/b/m", "a/e.txt", "f.txt", "g", "g/h", "g/h/i",
        "g/h/i/j", "g/h/i/j/k.bin", "l"}},
      {"names with spaces, accents and percent signs",
       {"Relevés de mai/100 % sûr.txt", "Relevés de mai/a%20b.txt", "dossier #1/é è.pdf",
        "Çà et là/%C3%A9.txt"},
       {"vide %25"},
       {},
       true,
       {"Relevés de mai", "Relevés de mai/100 % sûr.txt", "Relevés de mai/a%20b.txt", "dossier #1",
        "dossier #1/é è.pdf", "Çà et là", "Çà et là/%C3%A9.txt", "vide %25"}},
      {"an excluded folder and ignored names",
       {"Vidéos/a.mp4", "Vidéos/2019/b.mp4", "Photos/c.jpg", "Photos/.DS_Store",
        "~$brouillon/d.txt", "Photos/~$verrou.docx"},
       {"Vidéos/vide"},
       {"Vidéos"},
       true,
       {"Vidéos", "Photos", "Photos/c.jpg"}},
  };
  const webdav::WebDavClient& client = *client_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    for (const std::string& file : c.files) put_remote(file, "contenu de " + file);
    for (const std::string& folder : c.folders) vault::make_remote_folder(remote(folder));
    WalkOptions by_folders;
    for (const std::string& excluded : c.excluded) by_folders.excluded.push_back(remote(excluded));
    DepthMemo memo;
    WalkOptions whole = by_folders;
    whole.depth_infinity = true;
    whole.depth_memo = &memo;

    ListingLog log;
    Result<RemoteWalk> expected = walk_remote(client, zone_, by_folders);
    ASSERT_TRUE(expected) << expected.error().message();
    const LoggedListings listed_by_folders = log.since(client);
    EXPECT_EQ(listed_by_folders.depth_infinity, 0u);
    Result<RemoteWalk> walk = walk_remote(client, zone_, whole);
    ASSERT_TRUE(walk) << walk.error().message();
    const LoggedListings listed = log.since(client);

    std::vector<std::string> found;
    for (const auto& [path, entry] : comparable(walk->entries))
      found.push_back(path.substr(zone_.size() + 1));
    std::vector<std::string> wanted = c.expected;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(found, wanted);
    EXPECT_EQ(comparable(walk->entries), comparable(expected->entries));
    EXPECT_EQ(walk->whole_tree, c.one_request);
    EXPECT_FALSE(memo.declined(drive_host_of(client.base_url())));
    EXPECT_EQ(listed.depth_infinity, 1u);
    if (c.one_request) {
      EXPECT_EQ(walk->requests, 1u);
      EXPECT_EQ(listed.total(), 1u);
    } else {
      EXPECT_EQ(walk->requests, 1u + expected->requests);
      EXPECT_EQ(listed.depth_one, listed_by_folders.depth_one);
    }
  }
}

// A local tree made by a pass that lists the zone in one answer is the one a pass listing folder
// by folder makes, and the next pass with it finds nothing to do.
TEST_F(DepthInfinityTest, SyncPassWithItProducesTheSameLocalTree) {
  for (const char* file : {"Relevés/mai 2024.pdf", "Relevés/100 %.txt", "a/b/c/d.txt", "a/e.txt",
                           "f.txt", "Vidéos/film.mp4", "Photos/.DS_Store"})
    put_remote(file, std::string("octets de ") + file);
  vault::make_remote_folder(remote("vide"));
  excluded_folders = {remote("Vidéos")};

  // The same pass into a second root and state database, listing folder by folder.
  vault::TempDir other;
  fs::create_directories(other / "root");
  Result<state::StateDb> other_db = state::StateDb::open(other / "state.db");
  ASSERT_TRUE(other_db) << other_db.error().message();
  PassContext by_folders = context();
  by_folders.root = other / "root";
  by_folders.state = *other_db;
  by_folders.depth_infinity_listing = false;
  Result<PassSummary> first_by_folders = run_pass(by_folders);
  ASSERT_TRUE(first_by_folders) << first_by_folders.error().message();

  ListingLog log;
  PassContext whole = context();
  whole.depth_infinity_listing = true;
  Result<PassSummary> first = run_pass(whole);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->downloaded, first_by_folders->downloaded);
  EXPECT_EQ(first->downloaded, 5u);
  LoggedListings listed = log.since(*client_);
  EXPECT_EQ(listed.depth_infinity, 1u);
  EXPECT_EQ(listed.depth_one, 0u) << "the zone came in one answer";

  // The two local trees, path by path, with their bytes.
  const auto tree_of = [](const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string relative = fs::relative(it->path(), root).string();
      if (relative.starts_with(".ombrix")) continue;  // the owner marker and the program's own
      tree[relative] = it->is_directory() ? "dossier" : vault::read_file(it->path());
    }
    return tree;
  };
  const std::map<std::string, std::string> made = tree_of(root_);
  EXPECT_EQ(made, tree_of(other / "root"));
  EXPECT_EQ(made.count("Relevés/100 %.txt"), 1u);
  EXPECT_EQ(made.count("vide"), 1u);
  EXPECT_EQ(made.count("Vidéos/film.mp4"), 0u) << "left out";
  EXPECT_EQ(made.count("Photos/.DS_Store"), 0u) << "ignored";

  Result<PassSummary> again = run_pass(whole);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->downloaded + again->uploaded + again->removed_local + again->removed_remote +
                again->moved,
            0u);
  listed = log.since(*client_);
  EXPECT_EQ(listed.depth_infinity, 1u);
  EXPECT_EQ(listed.depth_one, 0u);
}

}  // namespace
}  // namespace ombrix::sync::testing
