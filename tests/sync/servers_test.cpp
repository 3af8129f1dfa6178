// Sync scenarios against every standard WebDAV server we support (the vault's Apache, lighttpd,
// nginx), all serving the vault's drive tree. A full two-way scenario: uploads and downloads with
// names that need encoding, folders made on both sides, a local rename sent as a MOVE, an edit on
// the drive, deletions on both sides (files and whole folders), and a pass that then finds
// nothing. And no drive edit is ever written over, whatever the server offers: nginx lists no
// entity tags (an edit in the same second at the same size lists exactly like the version before
// it) and ignores preconditions (If-Match, If-None-Match) altogether.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/sync_status.hpp"
#include "support/dav_servers.hpp"
#include "support/log_capture.hpp"
#include "support/vault.hpp"
#include "sync/depth_memo.hpp"
#include "sync/pass.hpp"
#include "sync/precondition_probe.hpp"
#include "sync/remote_walk.hpp"
#include "sync/sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

// What the application makes of a pass (its status and summary line).
using namespace ::ombrix::app;

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

constexpr std::int64_t kT = 1700000000;  // a fixed past time for local and drive files

std::string counts_of(const PassSummary& s) {
  return "downloaded " + std::to_string(s.downloaded) + ", uploaded " + std::to_string(s.uploaded) +
         ", moved " + std::to_string(s.moved) + ", removed_local " +
         std::to_string(s.removed_local) + ", removed_remote " + std::to_string(s.removed_remote) +
         ", conflicts " + std::to_string(s.conflicts.size());
}

// The sync fixture (a zone of its own under the vault's writable zone, a real sync root and state
// database), with its client pointed at the server under test.
class ServerPassTest : public SyncFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    const vault::DavServer& server = vault::dav_server(GetParam());
    ASSERT_FALSE(server.webdav_url.empty());
    Result<webdav::WebDavClient> client =
        webdav::WebDavClient::create(server.webdav_url, server.username, server.password);
    ASSERT_TRUE(client) << client.error().message();
    client_.emplace(*std::move(client));
  }

  // Runs a pass that must succeed and checks its counters.
  void expect_pass(const std::string& step, const std::string& expected_counts) {
    SCOPED_TRACE(step);
    Result<PassSummary> summary = pass();
    ASSERT_TRUE(summary) << step << ": " << summary.error().message();
    EXPECT_EQ(counts_of(*summary), expected_counts) << step;
  }

  // Runs passes until one leaves nothing for the next (on a server without entity tags, drive
  // versions of the current second wait for it to end), within a deadline.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      Result<PassSummary> summary = pass();
      ASSERT_TRUE(summary) << summary.error().message();
      if (summary->deferred == 0) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "passes still defer items";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The modification time of a drive file, in whole seconds, as the server reads it.
  std::int64_t remote_mtime(const std::string& relative) const {
    struct stat info {};
    const fs::path file = fs::path(vault::vault().dav_root) / remote(relative).substr(1);
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mtim.tv_sec;
  }

  // The contents of every file of the zone, on the drive and in the sync root.
  std::set<std::string> contents_of(const fs::path& folder) const {
    std::set<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (!item.is_regular_file()) continue;
      if (item.path().filename().string().starts_with(".ombrix")) continue;
      found.insert(vault::read_file(item.path()));
    }
    return found;
  }
  std::set<std::string> drive_contents() const {
    return contents_of(fs::path(vault::vault().dav_root) / zone_.substr(1));
  }
};

TEST_P(ServerPassTest, TwoWayScenario) {
  // Both sides start with files and folders of their own.
  put_remote("Relevé été.pdf", "relevé du drive", kT);
  put_remote("Dossier du drive/Facture #3.txt", "facture", kT + 1);
  write_local("Notes à moi.txt", "notes locales", kT + 2);
  write_local("Dossier local/Sous dossier/Photo [1].jpg", "photo", kT + 3);
  fs::create_directories(local("Vide local"));
  expect_pass("first pass",
              "downloaded 2, uploaded 2, moved 0, removed_local 0, removed_remote 0, conflicts 0");
  // Without entity tags, what was just sent is looked at again once its second is over.
  settle();
  EXPECT_EQ(read_local("Relevé été.pdf"), "relevé du drive");
  EXPECT_EQ(read_local("Dossier du drive/Facture #3.txt"), "facture");
  EXPECT_EQ(vault::read_remote_file(remote("Notes à moi.txt")), "notes locales");
  EXPECT_EQ(vault::read_remote_file(remote("Dossier local/Sous dossier/Photo [1].jpg")), "photo");
  EXPECT_TRUE(vault::remote_exists(remote("Vide local")));

  // A local rename goes to the drive as a MOVE; an edit on the drive comes down.
  fs::rename(local("Notes à moi.txt"), local("Notes renommées é.txt"));
  put_remote("Relevé été.pdf", "relevé corrigé du drive", kT + 100);
  expect_pass("rename and edit",
              "downloaded 1, uploaded 0, moved 1, removed_local 0, removed_remote 0, conflicts 0");
  EXPECT_FALSE(vault::remote_exists(remote("Notes à moi.txt")));
  EXPECT_EQ(vault::read_remote_file(remote("Notes renommées é.txt")), "notes locales");
  EXPECT_EQ(read_local("Relevé été.pdf"), "relevé corrigé du drive");

  // Deletions: a file and a folder removed on the drive, a folder tree removed locally, an empty
  // folder made locally.
  vault::remove_remote(remote("Relevé été.pdf"));
  vault::remove_remote(remote("Dossier du drive"));
  fs::remove_all(local("Dossier local"));
  fs::remove(local("Vide local"));
  fs::create_directories(local("Nouveau dossier"));
  expect_pass("deletions",
              "downloaded 0, uploaded 0, moved 0, removed_local 3, removed_remote 4, conflicts 0");
  EXPECT_FALSE(local_exists("Relevé été.pdf"));
  EXPECT_FALSE(local_exists("Dossier du drive"));
  EXPECT_FALSE(vault::remote_exists(remote("Dossier local")));
  EXPECT_FALSE(vault::remote_exists(remote("Vide local")));
  EXPECT_TRUE(vault::remote_exists(remote("Nouveau dossier")));
  EXPECT_EQ(vault::read_remote_file(remote("Notes renommées é.txt")), "notes locales");

  // Nothing is left to do.
  sink_->clear();
  Result<PassSummary> settled = pass();
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(summary_line(*settled), "À jour") << counts_of(*settled);
  EXPECT_TRUE(sink_->activities.empty());
}

// The drive's file is edited twice within one second at the same size, the engine's listing
// falling between the two edits; then the file is edited locally. The second drive edit lists
// exactly like the first where the server gives no entity tag: it must not be taken for the
// version already seen and written over. Both versions are kept.
TEST_P(ServerPassTest, SameSecondDriveEditSurvivesALocalEdit) {
  for (int attempt = 0;; ++attempt) {
    // The second may end between the listing and the second edit: then the edit is plainly
    // newer, which is not the case under test, and the scenario starts again.
    ASSERT_LT(attempt, 10) << "the second drive edit never fell within the first one's second";
    ASSERT_TRUE(start_afresh());
    put_remote("a.txt", "version 0", kT);
    settle();
    ASSERT_EQ(read_local("a.txt"), "version 0");
    put_remote("a.txt", "version 1");
    const std::int64_t first_edit = remote_mtime("a.txt");
    ASSERT_TRUE(pass());
    put_remote("a.txt", "version 2");
    if (remote_mtime("a.txt") == first_edit) break;
  }
  write_local("a.txt", "édition locale", kT + 50);
  settle();
  const std::set<std::string> both{"version 2", "édition locale"};
  EXPECT_EQ(drive_contents(), both) << "the drive edit or the local edit was lost";
  EXPECT_EQ(contents_of(root_), both);
  EXPECT_EQ(vault::read_remote_file(remote("a.txt")), "version 2");
}

// The drive's copy changes between the listing and the write: the upload or deletion does not
// replace or remove it, even where the server ignores preconditions (nginx: the pass finds that
// out and looks at each file again just before writing).
TEST_P(ServerPassTest, DriveEditBetweenListingAndWriteLosesNothing) {
  write_local("envoi.txt", "version 1", kT);
  write_local("efface.txt", "version 1 bis", kT + 1);
  write_local("reste.txt", "reste", kT + 2);  // the deletion guard stays out of it
  settle();
  write_local("envoi.txt", "ma version locale", kT + 10);
  fs::remove(local("efface.txt"));
  vault::make_remote_folder(remote("declencheur"));
  sink_->activity_hook = [this](const Activity& activity) {
    if (activity.kind == ActivityKind::Folder && activity.path == remote("declencheur")) {
      sink_->activity_hook = nullptr;
      put_remote("envoi.txt", "version d'un autre appareil", kT + 20);
      put_remote("efface.txt", "version d'un autre appareil bis", kT + 21);
    }
  };
  Result<PassSummary> summary = pass();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->deferred, 2u);
  EXPECT_EQ(vault::read_remote_file(remote("envoi.txt")), "version d'un autre appareil");
  EXPECT_EQ(vault::read_remote_file(remote("efface.txt")), "version d'un autre appareil bis");

  settle();
  EXPECT_EQ(read_local("envoi.txt"), "version d'un autre appareil");
  EXPECT_EQ(read_local("efface.txt"), "version d'un autre appareil bis");
  const std::set<std::string> kept{"version d'un autre appareil", "version d'un autre appareil bis",
                                   "ma version locale", "reste"};
  EXPECT_EQ(drive_contents(), kept);
  EXPECT_EQ(contents_of(root_), kept);
}

// Where preconditions are taken as ignored, every overwrite and deletion on the drive is preceded
// by a fresh look at the file (a depth-0 PROPFIND of its URL); where they are honoured and the
// listing gave an entity tag, the precondition alone guards the write.
TEST_P(ServerPassTest, FreshLookBeforeEachDriveWriteWherePreconditionsAreIgnored) {
  const bool lists_etags = GetParam() != "nginx";
  for (const bool honoured : {true, false}) {
    SCOPED_TRACE(honoured ? "preconditions honoured" : "preconditions ignored");
    ASSERT_TRUE(start_afresh());
    drive_honours_preconditions = honoured;
    write_local("envoi.txt", "version 1", kT);
    write_local("efface.txt", "efface", kT + 1);
    write_local("reste.txt", "reste", kT + 2);
    settle();
    write_local("envoi.txt", "version 2 locale", kT + 10);
    fs::remove(local("efface.txt"));
    ::ombrix::testing::ScopedLogLevel level(log::Level::Debug);
    ::ombrix::testing::LogCapture log;
    settle();
    EXPECT_EQ(vault::read_remote_file(remote("envoi.txt")), "version 2 locale");
    EXPECT_FALSE(vault::remote_exists(remote("efface.txt")));
    // The request lines, in order: "METHOD URL → status".
    std::vector<std::string> lines;
    for (const auto& record : log.records()) lines.push_back(record.message);
    const auto looked_before = [&](const std::string& method, const std::string& relative) {
      const std::string url = client_->url(remote(relative));
      bool looked = false;
      for (const std::string& line : lines) {
        if (line.starts_with("PROPFIND " + url + " → ")) looked = true;
        if (line.starts_with(method + " " + url + " → ")) return looked;
      }
      ADD_FAILURE() << "no " << method << " of " << url;
      return false;
    };
    const bool expected = !honoured || !lists_etags;
    EXPECT_EQ(looked_before("PUT", "envoi.txt"), expected);
    EXPECT_EQ(looked_before("DELETE", "efface.txt"), expected);
  }
}

// The paths of a walk, each with what it is and its size: what a listing of the whole tree in one
// answer and the folder-by-folder walk must agree on, whatever the server writes of its tags.
std::vector<std::string> shape_of(const RemoteTable& table) {
  std::vector<std::string> shape;
  for (const RemoteTable::Item& item : table) {
    const webdav::RemoteEntry entry = RemoteTable::entry_of(item);
    shape.push_back(entry.path +
                    (entry.is_dir ? "/" : " " + std::to_string(entry.size.value_or(0))));
  }
  return shape;
}

// A whole-tree listing ("Depth: infinity") is asked of each server once: it answers it in one
// request or declines, and either way the walk ends with the tree the folder-by-folder walk finds.
// A server that declined is not asked again while the program runs.
TEST_P(ServerPassTest, WholeTreeListingIsAnsweredOrDeclinedAndTheTreeIsTheSame) {
  // As we run them, all three refuse it with 403: Apache as the vault starts it by default
  // (DavDepthInfinity Off; the vault's --depth-infinity lets it answer, depth_infinity_test),
  // lighttpd's mod_webdav with its default options, nginx's dav-ext.
  const std::map<std::string, bool> answers = {
      {"apache", false}, {"lighttpd", false}, {"nginx", false}};
  put_remote("a/b/c.txt", "c");
  put_remote("a/d.txt", "dd");
  put_remote("e.txt", "eee");
  vault::make_remote_folder(remote("f"));
  const std::size_t folders = 4;  // the zone, a, a/b and f

  Result<RemoteWalk> by_folders = walk_remote(*client_, zone_);
  ASSERT_TRUE(by_folders) << by_folders.error().message();
  ASSERT_EQ(shape_of(by_folders->entries).size(), 6u);

  DepthMemo memo;
  const WalkOptions options{.depth_infinity = true, .depth_memo = &memo};
  const bool answered = answers.at(GetParam());
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first walk" : "second walk");
    Result<RemoteWalk> walk = walk_remote(*client_, zone_, options);
    ASSERT_TRUE(walk) << walk.error().message();
    EXPECT_EQ(walk->whole_tree, answered);
    EXPECT_EQ(shape_of(walk->entries), shape_of(by_folders->entries));
    EXPECT_EQ(memo.declined(drive_host_of(client_->base_url())), !answered);
    EXPECT_EQ(walk->requests, answered ? 1u : folders + (first ? 1 : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerPassTest, ::testing::ValuesIn(vault::dav_server_names()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
}  // namespace ombrix::sync::testing
