// Sync pass scenarios: the real pass against the development vault's Apache and a real sync root.
// Each test owns a zone of the drive ("/Famille/<suite>.<test>"). Most run a first pass to agree
// on a state, change one side or both, and check what the next pass does; a final pass checks
// that the bases written leave nothing more to do.
#include "sync/pass.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/sync_status.hpp"
#include "base/log.hpp"
#include "support/gated_relay.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/sync_fixture.hpp"
#include "webdav/http_client.hpp"
#include "webdav/script_server.hpp"

namespace ombrix::sync {

void PrintTo(ActivityKind kind, std::ostream* out) { *out << to_string(kind); }

namespace testing {
namespace {

// What the application makes of a pass (its status and summary line).
using namespace ::ombrix::app;

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;
using ::ombrix::testing::LogCapture;
using Kinds = std::vector<ActivityKind>;

constexpr std::int64_t kT = 1700000000;  // a fixed past time for local and drive files

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// The names in a local folder that start with the prefix.
std::vector<std::string> local_names_starting(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string summary_text(const PassSummary& s) {
  return "downloaded " + std::to_string(s.downloaded) + ", uploaded " + std::to_string(s.uploaded) +
         ", moved " + std::to_string(s.moved) + ", removed_local " +
         std::to_string(s.removed_local) + ", removed_remote " + std::to_string(s.removed_remote) +
         ", locked " + std::to_string(s.locked) + ", deferred " + std::to_string(s.deferred) +
         ", conflicts " + std::to_string(s.conflicts.size());
}

PassSummary counts(std::uint64_t downloaded, std::uint64_t uploaded, std::uint64_t moved,
                   std::uint64_t removed_local, std::uint64_t removed_remote,
                   std::uint64_t locked = 0, std::uint64_t deferred = 0) {
  PassSummary s;
  s.downloaded = downloaded;
  s.uploaded = uploaded;
  s.moved = moved;
  s.removed_local = removed_local;
  s.removed_remote = removed_remote;
  s.locked = locked;
  s.deferred = deferred;
  return s;
}

// Compares the counters (not the conflict names).
::testing::AssertionResult same_counts(PassSummary actual, const PassSummary& expected) {
  actual.conflicts.clear();
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << summary_text(actual) << "\ninstead of\n"
                                       << summary_text(expected);
}

class PassTest : public SyncFixture {
 protected:
  // Runs `action` once, between the local scan and the first file action of the next pass: a
  // new drive folder "declencheur" makes the pass create it locally, and that activity comes
  // after the scan and before the plan.
  void before_file_actions(std::function<void()> action) {
    vault::make_remote_folder(remote("declencheur"));
    sink_->activity_hook = [this, action](const Activity& activity) {
      if (activity.kind == ActivityKind::Folder && activity.path == remote("declencheur")) {
        sink_->activity_hook = nullptr;
        action();
      }
    };
  }
  // The next pass must find nothing to do.
  void expect_settled() {
    sink_->clear();
    const PassSummary summary = pass_ok();
    EXPECT_EQ(summary_line(summary), "À jour") << summary_text(summary);
    EXPECT_TRUE(sink_->activities.empty());
  }
  std::optional<std::string> remote_content(const std::string& relative) const {
    if (!vault::remote_exists(remote(relative))) return std::nullopt;
    return vault::read_remote_file(remote(relative));
  }
  // Runs a pass with `width` transfers at once while the first of `names` is held in its first
  // progress record, and counts that one and the next ones that `under_way(i)` finds started
  // meanwhile, in plan order: it waits up to 10 s for each of the first `expected`, and 1 s for
  // each after them. Transfers that record progress while the first is held wait for the held
  // record; those that record none yet, or are through, go on. `threads` gets every thread that
  // recorded progress.
  Result<PassSummary> run_holding_the_first(const std::vector<std::string>& names, int width,
                                            std::size_t expected,
                                            const std::function<bool(std::size_t)>& under_way,
                                            std::size_t& started,
                                            std::set<std::thread::id>& threads) {
    started = 0;
    threads.clear();
    bool held = false;
    // The pass gives the sink one record at a time.
    sink_->progress_hook = [&](const Progress& progress) {
      threads.insert(std::this_thread::get_id());
      if (held || progress.name != names.front()) return;
      held = true;
      started = 1;
      for (std::size_t i = 1; i < names.size(); ++i) {
        if (!::ombrix::testing::wait_until([&] { return under_way(i); },
                                           std::chrono::seconds(i < expected ? 10 : 1))) {
          break;
        }
        ++started;
      }
    };
    PassContext context = this->context();
    context.transfer_concurrency = width;
    Result<PassSummary> summary = run_pass(context);
    sink_->progress_hook = nullptr;
    return summary;
  }
  // With 1, the transfers run one after the other on the pass's thread. Otherwise at least
  // `width` ran while the first was held, and no more threads than the setting moved bytes.
  static void expect_started_within_the_setting(int width, std::size_t started,
                                                const std::set<std::thread::id>& threads) {
    if (width == 1) {
      EXPECT_EQ(started, 1u);
    } else {
      EXPECT_GE(started, static_cast<std::size_t>(width));
    }
    EXPECT_LE(threads.size(), static_cast<std::size_t>(width));
  }
  // One stream of records per file, in order: the bytes done only grow and end at `size`.
  void expect_one_growing_stream_per_file(const std::vector<std::string>& names,
                                          std::uint64_t size) const {
    for (const std::string& name : names) {
      std::uint64_t done = 0;
      for (const Progress& progress : sink_->progress) {
        if (progress.name != name) continue;
        EXPECT_GT(progress.done, done) << name;
        done = progress.done;
      }
      EXPECT_EQ(done, size) << name;
    }
  }
  std::optional<std::string> local_content(const std::string& relative) const {
    if (!local_exists(relative)) return std::nullopt;
    return read_local(relative);
  }
};

// A download of many MiB, whose bytes are handed to the disk piece by piece as they arrive,
// arrives whole and is recorded.
TEST_F(PassTest, ALargeDownloadArrivesWhole) {
  const std::string bytes = pattern_bytes((20 << 20) + 12345);
  put_remote("grand.bin", bytes, kT);
  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary.downloaded, 1u);
  EXPECT_TRUE(same_bytes(read_local("grand.bin"), bytes));
  const std::optional<state::BaseEntry> row = base(remote("grand.bin"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_size, static_cast<std::int64_t>(bytes.size()));
}

// The pass's counts: the plan's size (file actions, and the bytes of downloads, uploads and both
// sides of a conflict) logged and published before the first action, then each action as it
// starts, moves bytes and ends, up to every file and byte done. One at a time, the file named is
// each in plan order; several at once, each is named at most once, for as long as it is the
// oldest still running.
TEST_F(PassTest, CountsItsPlanAndEachFileActionAsItGoes) {
  const std::vector<std::string> in_plan_order = {remote("envoye.txt"), remote("petit.txt"),
                                                  remote("recu.bin")};
  for (const int width : {1, 4}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(start_afresh());
    put_remote("recu.bin", pattern_bytes(300'000), kT);
    put_remote("petit.txt", "petit", kT);
    write_local("envoye.txt", pattern_bytes(1000), kT);
    std::vector<PassCounts> published;
    std::mutex published_mutex;  // counts go out from the threads of the transfers
    // A clock that moves a second at each look: every change goes out, none is coalesced away.
    auto seconds = std::make_shared<std::atomic<int>>(0);
    auto progress = std::make_shared<PassProgress>(
        [&](const PassCounts& counts) {
          std::scoped_lock lock(published_mutex);
          published.push_back(counts);
        },
        [seconds] {
          return std::chrono::steady_clock::time_point{} + std::chrono::seconds(++*seconds);
        });
    PassContext with_progress = context();
    with_progress.progress = progress;
    with_progress.transfer_concurrency = width;
    LogCapture logs;
    Result<PassSummary> summary = run_pass(with_progress);
    ASSERT_TRUE(summary) << summary.error().message();

    constexpr std::uint64_t kBytes = 300'000 + 5 + 1000;
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.front(), (PassCounts{3, 0, kBytes, 0, std::nullopt}));
    EXPECT_EQ(published.back(), (PassCounts{3, 3, kBytes, kBytes, std::nullopt}));
    EXPECT_EQ(progress->snapshot(), published.back());
    std::vector<std::string> named;
    for (std::size_t i = 1; i < published.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(published[i - 1].bytes_done, published[i].bytes_done);
      EXPECT_LE(published[i - 1].files_done, published[i].files_done);
      if (published[i].current && (named.empty() || named.back() != *published[i].current))
        named.push_back(*published[i].current);
    }
    if (width == 1) {
      EXPECT_EQ(named, in_plan_order);
    } else {
      std::vector<std::string> sorted = named;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
          << "a file named again after another";
      EXPECT_TRUE(
          std::includes(in_plan_order.begin(), in_plan_order.end(), sorted.begin(), sorted.end()));
      EXPECT_FALSE(named.empty());
    }
    // The big download is seen part-way.
    EXPECT_TRUE(std::any_of(published.begin(), published.end(), [&](const PassCounts& counts) {
      return counts.bytes_done > 1005 && counts.bytes_done < kBytes;
    }));
    EXPECT_EQ(
        logs.matching("passe planifiée : 3 fichiers à traiter, 301005 octets à transférer").size(),
        1u);
  }
}

// Every row of the file table, each on its own file, all in the same pass.
TEST_F(PassTest, FileDecisionTable) {
  enum Change { None, EditLocal, EditRemote, RemoveLocal, RemoveRemote, AddLocal, AddRemote };
  struct Row {
    const char* file;
    bool agreed_first;            // a first pass gives it a base
    std::vector<Change> changes;  // then these changes, before the pass under test
    Kinds activities;
    std::optional<const char*> local_after;  // "v1", "local", "drive" or absent
    std::optional<const char*> remote_after;
    bool base_after;
  };
  const std::vector<Row> rows = {
      {"r-l.txt", false, {AddLocal, AddRemote}, {ActivityKind::Conflict}, "drive", "drive", true},
      {"r-l-b.txt", true, {}, {}, "v1", "v1", true},
      {"r-l-b-local.txt", true, {EditLocal}, {ActivityKind::Uploaded}, "local", "local", true},
      {"r-l-b-drive.txt", true, {EditRemote}, {ActivityKind::Downloaded}, "drive", "drive", true},
      {"r-l-b-deux.txt",
       true,
       {EditLocal, EditRemote},
       {ActivityKind::Conflict},
       "drive",
       "drive",
       true},
      {"r.txt", false, {AddRemote}, {ActivityKind::Downloaded}, "drive", "drive", true},
      {"r-b.txt", true, {RemoveLocal}, {ActivityKind::Pushed}, std::nullopt, std::nullopt, false},
      {"r-b-drive.txt",
       true,
       {RemoveLocal, EditRemote},
       {ActivityKind::Downloaded},
       "drive",
       "drive",
       true},
      {"l.txt", false, {AddLocal}, {ActivityKind::Uploaded}, "local", "local", true},
      {"l-b.txt", true, {RemoveRemote}, {ActivityKind::Removed}, std::nullopt, std::nullopt, false},
      {"l-b-local.txt",
       true,
       {RemoveRemote, EditLocal},
       {ActivityKind::Uploaded},
       "local",
       "local",
       true},
      {"b.txt", true, {RemoveLocal, RemoveRemote}, {}, std::nullopt, std::nullopt, true},
  };
  // Distinct sizes and times per file, so that no two files look like one renamed file.
  auto text = [](const Row& row, const std::string& version) { return version + " " + row.file; };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].agreed_first) put_remote(rows[i].file, text(rows[i], "v1"), kT + 10 * i);
  }
  PassSummary first = pass_ok();
  EXPECT_EQ(first.downloaded, 9u);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    for (Change change : row.changes) {
      switch (change) {
        case EditLocal:
        case AddLocal:
          write_local(row.file, text(row, "local"), kT + 10 * i + 1);
          break;
        case EditRemote:
        case AddRemote:
          put_remote(row.file, text(row, "drive"), kT + 10 * i + 2);
          break;
        case RemoveLocal:
          fs::remove(local(row.file));
          break;
        case RemoveRemote:
          vault::remove_remote(remote(row.file));
          break;
        case None:
          break;
      }
    }
  }
  sink_->clear();
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(5, 3, 0, 1, 1)));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(sink_->kinds_for(remote(row.file)), row.activities);
    auto expected = [&](std::optional<const char*> version) -> std::optional<std::string> {
      if (!version) return std::nullopt;
      return text(row, *version);
    };
    EXPECT_EQ(local_content(row.file), expected(row.local_after));
    EXPECT_EQ(remote_content(row.file), expected(row.remote_after));
    EXPECT_EQ(base(remote(row.file)).has_value(), row.base_after);
  }

  // Each conflict kept the local version beside the drive's, on both sides.
  ASSERT_EQ(summary.conflicts.size(), 2u);
  for (const char* stem : {"r-l", "r-l-b-deux"}) {
    SCOPED_TRACE(stem);
    const std::vector<std::string> copies =
        local_names_starting(root_, std::string(stem) + " (conflit Poste de test ");
    ASSERT_EQ(copies.size(), 1u);
    const std::string expected = std::string("local ") + stem + ".txt";
    EXPECT_EQ(read_local(copies[0]), expected);
    EXPECT_EQ(remote_content(copies[0]), expected);
    EXPECT_NE(std::find(summary.conflicts.begin(), summary.conflicts.end(), copies[0]),
              summary.conflicts.end());
  }
  expect_settled();
}

// Every row of the folder table.
TEST_F(PassTest, FolderTable) {
  for (const char* folder : {"f-supprime-local", "f-accord", "f-recree", "f-vide", "f-partout"}) {
    vault::make_remote_folder(remote(folder));
  }
  put_remote("f-avec-fichier/a.txt", "a", kT);
  pass_ok();
  ASSERT_TRUE(fs::is_directory(local("f-vide")));
  ASSERT_TRUE(local_exists("f-avec-fichier/a.txt"));

  fs::remove(local("f-supprime-local"));                      // r b: delete on the drive
  vault::make_remote_folder(remote("f-nouveau-drive/sous"));  // r: create locally
  vault::make_remote_folder(remote("f-deux-cotes"));          // r l: record
  fs::create_directory(local("f-deux-cotes"));
  vault::remove_remote(remote("f-recree"));  // l b with a new file: create again
  write_local("f-recree/nouveau.txt", "nouveau", kT + 1);
  vault::remove_remote(remote("f-vide"));                  // l b: remove locally
  vault::remove_remote(remote("f-avec-fichier"));          // l b: its file goes, then it
  write_local("f-nouveau-local/sous/b.txt", "b", kT + 2);  // l: create on the drive
  vault::remove_remote(remote("f-partout"));               // b: forget
  fs::remove(local("f-partout"));
  sink_->clear();

  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 2, 0, 3, 1)));

  EXPECT_EQ(sink_->kinds_for(remote("f-supprime-local")), Kinds{ActivityKind::Pushed});
  EXPECT_FALSE(vault::remote_exists(remote("f-supprime-local")));
  EXPECT_FALSE(base(remote("f-supprime-local")));

  EXPECT_TRUE(fs::is_directory(local("f-nouveau-drive/sous")));
  EXPECT_EQ(sink_->kinds_for(remote("f-nouveau-drive")), Kinds{ActivityKind::Folder});
  EXPECT_EQ(sink_->kinds_for(remote("f-nouveau-drive/sous")), Kinds{ActivityKind::Folder});
  EXPECT_TRUE(base(remote("f-nouveau-drive/sous")));

  EXPECT_TRUE(sink_->kinds_for(remote("f-deux-cotes")).empty());
  ASSERT_TRUE(base(remote("f-deux-cotes")));
  EXPECT_TRUE(base(remote("f-deux-cotes"))->is_dir);

  EXPECT_TRUE(sink_->kinds_for(remote("f-accord")).empty());
  EXPECT_TRUE(base(remote("f-accord")));

  EXPECT_EQ(sink_->kinds_for(remote("f-recree")), Kinds{ActivityKind::Folder});
  EXPECT_EQ(remote_content("f-recree/nouveau.txt"), "nouveau");

  EXPECT_FALSE(local_exists("f-vide"));
  EXPECT_FALSE(base(remote("f-vide")));
  EXPECT_TRUE(sink_->kinds_for(remote("f-vide")).empty());

  EXPECT_EQ(sink_->kinds_for(remote("f-avec-fichier/a.txt")), Kinds{ActivityKind::Removed});
  EXPECT_FALSE(local_exists("f-avec-fichier"));

  EXPECT_EQ(remote_content("f-nouveau-local/sous/b.txt"), "b");
  EXPECT_FALSE(base(remote("f-partout")));

  // Parents before children, and folders on the drive before the files sent into them.
  std::vector<std::string> order;
  for (const Activity& activity : sink_->activities) order.push_back(activity.path);
  auto position = [&](const std::string& relative) {
    return std::find(order.begin(), order.end(), remote(relative)) - order.begin();
  };
  EXPECT_LT(position("f-nouveau-drive"), position("f-nouveau-drive/sous"));
  EXPECT_LT(position("f-nouveau-local"), position("f-nouveau-local/sous"));
  EXPECT_LT(position("f-nouveau-local/sous"), position("f-nouveau-local/sous/b.txt"));
  EXPECT_LT(position("f-recree"), position("f-recree/nouveau.txt"));
  expect_settled();
}

// A folder deleted on the drive goes locally only once empty; one that still holds something
// (here a file the mirror ignores) stays, and is not counted as removed.
// The program's own folders and other spaces' roots are never entered, wherever they show up
// below the root: nothing in them is sent, nothing the drive holds at their place is written into
// them, and the rest of the folder syncs as usual, the next pass too.
TEST_F(PassTest, FencedFoldersAreLeftAloneOnBothSides) {
  write_local("reglages/tokens/0123456789abcdef", "jeton", kT);
  write_local("Autre espace/plan.pdf", "plan", kT);
  write_local("lettre.txt", "lettre", kT);
  put_remote("reglages/tokens/piege.desktop", "[Desktop Entry]", kT);
  put_remote("recu.txt", "reçu", kT);
  PassContext fenced = context();
  fenced.fenced_folders = {local("reglages"), local("Autre espace")};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<PassSummary> summary = run_pass(fenced);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_TRUE(summary->failures.empty());
    EXPECT_FALSE(vault::remote_exists(remote("reglages/tokens/0123456789abcdef")));
    EXPECT_FALSE(vault::remote_exists(remote("Autre espace")));
    EXPECT_FALSE(local_exists("reglages/tokens/piege.desktop"));
    EXPECT_EQ(read_local("reglages/tokens/0123456789abcdef"), "jeton");
    EXPECT_TRUE(vault::remote_exists(remote("reglages/tokens/piege.desktop")));
    EXPECT_TRUE(vault::remote_exists(remote("lettre.txt")));
    EXPECT_EQ(read_local("recu.txt"), "reçu");
  }
}

TEST_F(PassTest, LocalFolderStillHoldingFilesIsKept) {
  vault::make_remote_folder(remote("dossier"));
  pass_ok();
  write_local("dossier/.DS_Store", "finder");
  vault::remove_remote(remote("dossier"));
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 0, 0, 0, 0)));
  EXPECT_EQ(read_local("dossier/.DS_Store"), "finder");
  EXPECT_FALSE(base(remote("dossier"))) << "forgotten: the next pass offers it to the drive again";
}

// A folder deleted on the drive while an empty folder was made inside it locally: the parent is
// made again on the drive before the new folder, and the next pass has nothing left to do.
TEST_F(PassTest, NewLocalFolderInsideAFolderDeletedOnTheDrive) {
  vault::make_remote_folder(remote("parent"));
  pass_ok();
  vault::remove_remote(remote("parent"));
  fs::create_directories(local("parent/nouveau/vide"));
  sink_->clear();
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 0, 0, 0, 0)));
  EXPECT_TRUE(vault::remote_exists(remote("parent/nouveau/vide")));
  EXPECT_EQ(sink_->kinds_for(remote("parent")), Kinds{ActivityKind::Folder});
  EXPECT_TRUE(base(remote("parent/nouveau/vide")));
  expect_settled();
}

TEST_F(PassTest, OneRenameBecomesOneMove) {
  write_local("ancien.txt", "contenu", kT);
  pass_ok();
  fs::rename(local("ancien.txt"), local("nouveau.txt"));
  sink_->clear();
  const ::ombrix::testing::ScopedLogLevel requests_too(log::Level::Debug);
  LogCapture log;
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 0, 1, 0, 0)));
  EXPECT_EQ(sink_->kinds_for(remote("nouveau.txt")), Kinds{ActivityKind::Moved});
  EXPECT_EQ(remote_content("nouveau.txt"), "contenu");
  EXPECT_FALSE(vault::remote_exists(remote("ancien.txt")));
  EXPECT_FALSE(base(remote("ancien.txt")));
  EXPECT_EQ(log.matching("MOVE ").size(), 1u);
  EXPECT_TRUE(log.matching("PUT ").empty()) << "a move sends no bytes";
  expect_settled();
}

// Two files of the same size and time renamed in one pass: their inodes tell them apart.
TEST_F(PassTest, TwoIdenticalRenamesAreTwoMoves) {
  write_local("a1.txt", "pareil", kT);
  write_local("a2.txt", "pareil", kT);
  pass_ok();
  fs::rename(local("a1.txt"), local("b1.txt"));
  fs::rename(local("a2.txt"), local("b2.txt"));
  sink_->clear();
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 0, 2, 0, 0)));
  EXPECT_EQ(remote_content("b1.txt"), "pareil");
  EXPECT_EQ(remote_content("b2.txt"), "pareil");
  EXPECT_FALSE(vault::remote_exists(remote("a1.txt")));
  EXPECT_FALSE(vault::remote_exists(remote("a2.txt")));
  expect_settled();
}

TEST_F(PassTest, RefusedMoveFallsBackToUploadAndDelete) {
  write_local("ancien.txt", "contenu", kT);
  pass_ok();
  fs::rename(local("ancien.txt"), local("nouveau.txt"));
  // The old file vanishes from the drive after the listing: the MOVE answers 404.
  before_file_actions([this] { vault::remove_remote(remote("ancien.txt")); });
  sink_->clear();
  LogCapture log;
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 1, 0, 0, 0)));
  EXPECT_EQ(sink_->kinds_for(remote("nouveau.txt")), Kinds{ActivityKind::Uploaded});
  EXPECT_EQ(remote_content("nouveau.txt"), "contenu");
  EXPECT_FALSE(base(remote("ancien.txt")));
  const auto warnings =
      log.matching("MOVE " + remote("ancien.txt") + " → " + remote("nouveau.txt") + " refusé (");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warning);
  EXPECT_EQ(warnings[0].target, log::kSync);
  EXPECT_NE(warnings[0].message.find(") — envoi complet"), std::string::npos);
  expect_settled();
}

// The new name was taken on the drive after the listing: sending the file there would replace
// another device's file. Both are kept, as a conflict, by the next pass.
TEST_F(PassTest, MoveOntoANameTakenMeanwhileReplacesNothing) {
  write_local("ancien.txt", "le mien", kT);
  pass_ok();
  fs::rename(local("ancien.txt"), local("nouveau.txt"));
  before_file_actions([this] { put_remote("nouveau.txt", "d'un autre appareil", kT + 5); });
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 0, 0, 0, 0, 0, 1)));
  EXPECT_EQ(remote_content("nouveau.txt"), "d'un autre appareil");

  const PassSummary next = pass_ok();
  ASSERT_EQ(next.conflicts.size(), 1u);
  EXPECT_EQ(read_local("nouveau.txt"), "d'un autre appareil");
  EXPECT_EQ(read_local(next.conflicts[0]), "le mien");
  EXPECT_EQ(remote_content(next.conflicts[0]), "le mien");
  EXPECT_FALSE(vault::remote_exists(remote("ancien.txt")));
  expect_settled();
}

TEST_F(PassTest, LockedFileIsSkippedAndTheRestProcessed) {
  const std::string locked = std::string(vault::kLockedPrefix) + "analyse.pdf";
  put_remote(locked, "pdf");
  put_remote("libre.txt", "libre");
  LogCapture log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const PassSummary summary = pass_ok();
    EXPECT_TRUE(same_counts(summary, counts(round == 0 ? 1 : 0, 0, 0, 0, 0, 1)));
    EXPECT_NE(summary_line(summary).find("1 fichier en cours d'analyse"), std::string::npos);
  }
  EXPECT_EQ(read_local("libre.txt"), "libre");
  EXPECT_FALSE(local_exists(locked));
  EXPECT_FALSE(local_exists(locked + ".ombrix-part"));
  EXPECT_FALSE(base(remote(locked)));
  const auto notes = log.matching(
      remote(locked) + " : en cours d'analyse par le drive — repris à la prochaine passe");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].level, log::Level::Info);
  EXPECT_EQ(notes[0].target, log::kSync);
}

// One file that the drive refuses (413) among good ones: the others are sent, the pass is a
// success with that one file listed (path, reason in words, detail, time) and told as a
// "failed" activity; the next pass tries it again.
TEST_F(PassTest, AFileTheDriveRefusesFailsAloneAmongGoodOnes) {
  const std::string refused = std::string(vault::kTooLargePrefix) + "Film.mkv";
  write_local("a.txt", "a", kT);
  write_local(refused, "trop gros", kT);
  write_local("z.txt", "z", kT);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sink_->clear();
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const PassSummary summary = pass_ok();
    EXPECT_EQ(summary.uploaded, round == 0 ? 2u : 0u);
    ASSERT_EQ(summary.failures.size(), 1u);
    const FailedItem& failed = summary.failures[0];
    EXPECT_EQ(failed.path, remote(refused));
    EXPECT_EQ(failed.message, "Fichier trop volumineux pour le coffre (413).");
    EXPECT_NE(failed.detail.find("PUT "), std::string::npos) << failed.detail;
    EXPECT_NE(failed.detail.find("413"), std::string::npos) << failed.detail;
    EXPECT_GE(failed.at_ms, before);
    EXPECT_EQ(sink_->kinds_for(remote(refused)), std::vector<ActivityKind>{ActivityKind::Failed});

    const SyncStatus status = finished_status(SyncStatus{}, summary, 1234);
    EXPECT_EQ(status.phase, Phase::Idle);
    EXPECT_EQ(status.last_sync, 1234);
    EXPECT_EQ(status.message, round == 0 ? "2 fichiers envoyés · 1 fichier en échec"
                                         : "À jour · 1 fichier en échec");
    const auto json = to_json(status);
    ASSERT_EQ(json["failedItems"].size(), 1u);
    EXPECT_EQ(json["failedItems"][0]["path"], remote(refused));
    EXPECT_EQ(json["failedItems"][0]["message"], "Fichier trop volumineux pour le coffre (413).");
    EXPECT_EQ(json["failedItems"][0]["at"], failed.at_ms);
  }
  EXPECT_TRUE(base(remote("a.txt")));
  EXPECT_TRUE(base(remote("z.txt")));
  EXPECT_FALSE(base(remote(refused)));
  EXPECT_FALSE(vault::remote_exists(remote(refused)));
}

// A folder deleted locally still holds, on the drive, a new file that could not be fetched: the
// folder must stay on the drive, or that file would be lost.
TEST_F(PassTest, DriveFolderWithASkippedFileIsNotDeleted) {
  put_remote("dossier/a.txt", "a", kT);
  pass_ok();
  const std::string locked = std::string("dossier/") + vault::kLockedPrefix + "nouveau.pdf";
  put_remote(locked, "nouveau", kT + 1);
  fs::remove_all(local("dossier"));
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 0, 0, 0, 1, 1)));
  EXPECT_FALSE(vault::remote_exists(remote("dossier/a.txt")));
  EXPECT_EQ(remote_content(locked), "nouveau");
  EXPECT_TRUE(base(remote("dossier"))) << "decided again by the next pass";
}

TEST_F(PassTest, IgnoredNamesStayOutOnBothSides) {
  for (const char* name :
       {".DS_Store", "~$rapport.docx", "._photo.jpg", "Thumbs.db", ".TemporaryItems/dedans.txt"}) {
    put_remote(name, "drive");
  }
  for (const char* name : {"desktop.ini", ".~lock.budget.ods#", "notes.txt.ombrix-part",
                           ".ombrix-cache", "._cache/dedans.txt"}) {
    write_local(name, "local");
  }
  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary_line(summary), "À jour") << summary_text(summary);
  EXPECT_TRUE(sink_->activities.empty());
  EXPECT_TRUE(db_->load_all()->empty());
  EXPECT_FALSE(local_exists(".DS_Store"));
  EXPECT_FALSE(local_exists(".TemporaryItems"));
  EXPECT_FALSE(vault::remote_exists(remote("desktop.ini")));
  EXPECT_FALSE(vault::remote_exists(remote("._cache")));
  EXPECT_EQ(remote_content("Thumbs.db"), "drive");
  EXPECT_FALSE(vault::remote_exists(remote("notes.txt.ombrix-part")));
}

TEST_F(PassTest, SymbolicLinksInTheRootAreIgnored) {
  vault::TempDir outside;
  vault::write_file(outside / "secret.txt", "hors du dossier");
  fs::create_symlink(outside / "secret.txt", local("lien.txt"));
  // A link named like a drive folder: nothing is written through it, and the drive's folder is
  // never taken for a folder deleted locally.
  fs::create_directory_symlink(outside.path(), local("Photos"));
  put_remote("Photos/vacances.jpg", "jpeg", kT);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const PassSummary summary = pass_ok();
    EXPECT_EQ(summary_line(summary), "À jour") << summary_text(summary);
  }
  EXPECT_FALSE(vault::remote_exists(remote("lien.txt")));
  EXPECT_EQ(remote_content("Photos/vacances.jpg"), "jpeg");
  EXPECT_FALSE(fs::exists(outside / "vacances.jpg"));
  EXPECT_FALSE(base(remote("Photos")));
  EXPECT_TRUE(fs::is_symlink(local("Photos")));
}

TEST_F(PassTest, ZoneMissingOnTheDriveIsEmptyOnlyBeforeTheFirstAgreement) {
  vault::remove_remote(zone_);
  EXPECT_EQ(summary_line(pass_ok()), "À jour");

  vault::make_remote_folder(zone_);
  put_remote("a.txt", "a", kT);
  put_remote("Docs/b.txt", "b", kT);
  pass_ok();
  write_local("modifie.txt", "à garder", kT + 3);
  vault::remove_remote(zone_);
  sink_->clear();
  // With bases recorded, a zone that answers NotFound is not a zone emptied on purpose: nothing
  // is deleted locally, nothing is sent.
  Result<PassSummary> summary = pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(read_local("a.txt"), "a");
  EXPECT_EQ(read_local("Docs/b.txt"), "b");
  EXPECT_EQ(read_local("modifie.txt"), "à garder");
  EXPECT_TRUE(sink_->activities.empty());
  EXPECT_TRUE(base(remote("a.txt")));
}

TEST_F(PassTest, SubfolderVanishingDuringTheWalkKeepsItsLocalCopy) {
  put_remote("Docs/b.txt", "b", kT);
  put_remote("Docs/Sous/c.txt", "c", kT);
  put_remote("a.txt", "a", kT);
  pass_ok();
  // The zone is listed, then Docs vanishes before its own listing.
  log::set_level(log::Level::Debug);  // successful listings are debug records
  const int hook = log::add_sink([this](log::Level, std::string_view, std::string_view message) {
    if (message.find("PROPFIND") != std::string_view::npos &&
        message.find("Docs") == std::string_view::npos) {
      vault::remove_remote(remote("Docs"));
    }
  });
  const PassSummary summary = pass_ok();
  log::remove_sink(hook);
  log::set_level(log::Level::Info);
  EXPECT_TRUE(same_counts(summary, counts(0, 0, 0, 0, 0)));
  EXPECT_TRUE(summary.failures.empty());
  EXPECT_EQ(read_local("Docs/b.txt"), "b");
  EXPECT_EQ(read_local("Docs/Sous/c.txt"), "c");
  EXPECT_TRUE(base(remote("Docs/b.txt")));
  EXPECT_TRUE(base(remote("Docs")));

  // The next pass sees the folder gone for good and decides as usual.
  pass_ok();
  EXPECT_FALSE(local_exists("Docs"));
  EXPECT_EQ(read_local("a.txt"), "a");
}

TEST_F(PassTest, MissingSyncRoot) {
  put_remote("a.txt", "a", kT);
  pass_ok();

  // Missing at the start: said as such, and no marker is written anywhere.
  vault::TempDir other;
  const fs::path saved_root = root_;
  root_ = other / "absent";
  Result<PassSummary> summary = pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(),
            AppError::other("Dossier local introuvable : " + root_.string() +
                            ". La synchronisation est en pause tant qu'il n'est pas de retour."));
  EXPECT_FALSE(fs::exists(root_));
  root_ = saved_root;

  // Gone while the drive is listed: nothing is taken for deleted. Listings are debug records.
  log::set_level(log::Level::Debug);
  const int hook = log::add_sink([this](log::Level, std::string_view, std::string_view message) {
    if (message.find("PROPFIND") != std::string_view::npos) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  });
  summary = pass();
  log::remove_sink(hook);
  log::set_level(log::Level::Info);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(),
            "Dossier local introuvable : " + root_.string() +
                ". La synchronisation est en pause tant qu'il n'est pas de retour.");
  EXPECT_EQ(remote_content("a.txt"), "a");
  EXPECT_TRUE(base(remote("a.txt")));
}

TEST_F(PassTest, OwnerMarkerOfAnotherAccountStopsEverything) {
  const std::string marker =
      "{\n  \"user\": \"paul@example.org\",\n  \"host\": \"https://drive.example\",\n  \"zone\": "
      "\"/Famille\",\n  \"credential\": \"0123456789abcdef\"\n}";
  write_local(".ombrix-owner", marker);
  write_local("a.txt", "a");
  log::set_level(log::Level::Debug);  // listings are debug records
  LogCapture log;
  Result<PassSummary> summary = pass();
  log::set_level(log::Level::Info);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::WrongOwner);
  EXPECT_NE(summary.error().message().find("paul@example.org · /Famille"), std::string::npos);
  EXPECT_TRUE(log.matching("PROPFIND").empty()) << "nothing listed";
  EXPECT_FALSE(vault::remote_exists(remote("a.txt")));
  EXPECT_EQ(read_local(".ombrix-owner"), marker);
}

TEST_F(PassTest, ConflictCopyNames) {
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}h\d{2})";
  struct Row {
    const char* file;
    std::string pattern;
  };
  const Row rows[] = {
      {"rapport.pdf", R"(rapport \(conflit Poste de test )" + stamp + R"(\)\.pdf)"},
      {"Makefile", R"(Makefile \(conflit Poste de test )" + stamp + R"(\))"},
      {".env", R"(\.env \(conflit Poste de test )" + stamp + R"(\))"},
      {"archive.tar.gz", R"(archive\.tar \(conflit Poste de test )" + stamp + R"(\)\.gz)"},
  };
  for (const Row& row : rows) {
    write_local(row.file, std::string("local ") + row.file, kT);
    put_remote(row.file, std::string("drive ") + row.file, kT);
  }
  const PassSummary summary = pass_ok();
  ASSERT_EQ(summary.conflicts.size(), 4u);
  EXPECT_EQ(summary.downloaded, 4u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const auto copy = std::find_if(
        summary.conflicts.begin(), summary.conflicts.end(),
        [&](const std::string& name) { return std::regex_match(name, std::regex(row.pattern)); });
    ASSERT_NE(copy, summary.conflicts.end());
    EXPECT_EQ(read_local(*copy), std::string("local ") + row.file);
    EXPECT_EQ(remote_content(*copy), std::string("local ") + row.file);
    EXPECT_EQ(read_local(row.file), std::string("drive ") + row.file);
  }

  // A second conflict on the same file never replaces the first copy, even within the minute.
  write_local("rapport.pdf", "local 2", kT + 60);
  put_remote("rapport.pdf", "drive 2", kT + 60);
  const PassSummary again = pass_ok();
  ASSERT_EQ(again.conflicts.size(), 1u);
  const std::vector<std::string> copies = local_names_starting(root_, "rapport (conflit ");
  ASSERT_EQ(copies.size(), 2u);
  std::vector<std::string> contents = {read_local(copies[0]), read_local(copies[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"local 2", "local rapport.pdf"}));
  expect_settled();
}

TEST_F(PassTest, DeleteOfAFileAnsweredNotFoundFailsThatFileOnly) {
  write_local("a.txt", "a", kT);
  write_local("temoin.txt", "reste", kT);
  pass_ok();
  fs::remove(local("a.txt"));
  put_remote("z.txt", "après", kT);
  before_file_actions([this] { vault::remove_remote(remote("a.txt")); });
  const PassSummary summary = pass_ok();
  ASSERT_EQ(summary.failures.size(), 1u);
  EXPECT_EQ(summary.failures[0].path, remote("a.txt"));
  EXPECT_EQ(summary.failures[0].message, "Introuvable.");
  EXPECT_NE(summary.failures[0].detail.find("DELETE "), std::string::npos)
      << summary.failures[0].detail;
  EXPECT_EQ(read_local("z.txt"), "après") << "the actions after it are carried out";
  EXPECT_TRUE(base(remote("a.txt")));
  expect_settled();
  EXPECT_TRUE(base(remote("a.txt"))) << "absent on both sides: the base row stays";
}

// Faults mended: a local edit made while a pass runs is never recorded as agreed or replaced.

TEST_F(PassTest, EditDuringUploadIsSentByTheNextPass) {
  const std::string original = pattern_bytes(64 * 1024);
  const std::string edited = original + " et la suite";
  write_local("carnet.txt", original, kT);
  sink_->progress_hook = [&](const Progress& progress) {
    if (progress.direction != Direction::Up) return;
    write_local("carnet.txt", edited, kT + 30);
    sink_->progress_hook = nullptr;
  };
  EXPECT_TRUE(same_counts(pass_ok(), counts(0, 1, 0, 0, 0)));
  EXPECT_TRUE(same_counts(pass_ok(), counts(0, 1, 0, 0, 0))) << "the edit is sent";
  EXPECT_TRUE(same_bytes(remote_content("carnet.txt").value_or(""), edited));
  expect_settled();
}

TEST_F(PassTest, EditBeforeAMoveIsRecordedIsSentByTheNextPass) {
  write_local("ancien.txt", "premier jet", kT);
  pass_ok();
  fs::rename(local("ancien.txt"), local("nouveau.txt"));
  before_file_actions([this] { write_local("nouveau.txt", "premier jet, relu", kT + 40); });
  EXPECT_TRUE(same_counts(pass_ok(), counts(0, 0, 1, 0, 0)));
  EXPECT_TRUE(same_counts(pass_ok(), counts(0, 1, 0, 0, 0))) << "the edit is sent";
  EXPECT_EQ(remote_content("nouveau.txt"), "premier jet, relu");
  expect_settled();
}

TEST_F(PassTest, EditBetweenScanAndDownloadIsKept) {
  put_remote("doc.txt", "v1", kT);
  pass_ok();
  put_remote("doc.txt", pattern_bytes(100000), kT + 50);
  sink_->progress_hook = [&](const Progress& progress) {
    if (progress.name != "doc.txt") return;
    write_local("doc.txt", "ma version", kT + 60);
    sink_->progress_hook = nullptr;
  };
  EXPECT_TRUE(same_counts(pass_ok(), counts(0, 0, 0, 0, 0)));
  EXPECT_EQ(read_local("doc.txt"), "ma version");
  EXPECT_FALSE(local_exists("doc.txt.ombrix-part"));

  // Both sides changed: the next pass keeps both.
  const PassSummary next = pass_ok();
  ASSERT_EQ(next.conflicts.size(), 1u);
  EXPECT_EQ(read_local(next.conflicts[0]), "ma version");
  EXPECT_TRUE(same_bytes(read_local("doc.txt"), pattern_bytes(100000)));
  expect_settled();
}

TEST_F(PassTest, EditBetweenScanAndLocalDeletionIsKept) {
  put_remote("b.txt", "v1", kT);
  pass_ok();
  vault::remove_remote(remote("b.txt"));
  // "a.txt" comes first in the plan; while it arrives, the user saves "b.txt".
  put_remote("a.txt", "nouveau", kT + 1);
  sink_->progress_hook = [&](const Progress& progress) {
    if (progress.name != "a.txt") return;
    write_local("b.txt", "ma version", kT + 70);
    sink_->progress_hook = nullptr;
  };
  EXPECT_TRUE(same_counts(pass_ok(), counts(1, 0, 0, 0, 0)));
  EXPECT_EQ(read_local("b.txt"), "ma version");

  EXPECT_TRUE(same_counts(pass_ok(), counts(0, 1, 0, 0, 0)));
  EXPECT_EQ(remote_content("b.txt"), "ma version");
  expect_settled();
}

// A side that vanished is not a side that deleted everything.

TEST_F(PassTest, RootWithoutItsMarkerChangesNothingOnEitherSide) {
  // "unmounted": the root is a mount point whose file system goes away; "emptied": another tool
  // emptied the folder. Either way the folder no longer holds the mirror the bases describe.
  for (const bool unmounted : {false, true}) {
    SCOPED_TRACE(unmounted ? "unmounted" : "emptied");
    ASSERT_TRUE(db_->clear());
    vault::remove_remote(zone_);
    vault::make_remote_folder(zone_);
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    if (unmounted && ::mount("ombrix-test", root_.c_str(), "tmpfs", 0, nullptr) != 0) {
      std::cout << "[   NOTE   ] tmpfs cannot be mounted here (" << std::strerror(errno)
                << "): only the emptied folder is tried\n";
      continue;
    }
    put_remote("a.txt", "a", kT);
    put_remote("Docs/b.txt", "b", kT);
    write_local("c.txt", "c", kT);
    pass_ok();
    ASSERT_TRUE(local_exists(".ombrix-owner"));
    if (unmounted) {
      ASSERT_EQ(::umount(root_.c_str()), 0) << std::strerror(errno);
    } else {
      for (const char* item : {"a.txt", "Docs", "c.txt", ".ombrix-owner"})
        fs::remove_all(local(item));
    }
    sink_->clear();

    Result<PassSummary> summary = pass();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), ErrorKind::WrongOwner);
    EXPECT_NE(summary.error().message().find(root_.string()), std::string::npos);
    EXPECT_NE(summary.error().message().find("Rien n'a été envoyé ni supprimé"), std::string::npos);
    EXPECT_FALSE(local_exists(".ombrix-owner")) << "no new marker";
    EXPECT_EQ(remote_content("a.txt"), "a");
    EXPECT_EQ(remote_content("Docs/b.txt"), "b");
    EXPECT_EQ(remote_content("c.txt"), "c");
    EXPECT_TRUE(sink_->activities.empty());
    EXPECT_TRUE(base(remote("c.txt")));

    // Taking the empty folder over on purpose writes the marker; the deletions that would follow
    // empty the drive, so the guard holds them.
    ASSERT_TRUE(write_owner(root_, context().owner));
    const PassSummary adopted = pass_ok();
    EXPECT_EQ(adopted.held_remote, 3u);
    EXPECT_EQ(remote_content("c.txt"), "c");
  }
}

// Apache cannot be made to refuse the listing of one folder: a scripted drive does.
TEST(ScriptedPassTest, SubfolderThatCannotBeListedIsLeftAloneAndNamed) {
  const auto response = [](const std::string& href, bool folder) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
           (folder ? std::string("<D:resourcetype><D:collection/></D:resourcetype>")
                   : std::string("<D:resourcetype/><D:getcontentlength>1</D:getcontentlength>"
                                 "<D:getlastmodified>Tue, 14 Nov 2023 22:13:20 GMT"
                                 "</D:getlastmodified>")) +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  };
  const std::string listing =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus "
      "xmlns:D=\"DAV:\">" +
      response("/Z/", true) + response("/Z/a.txt", false) + response("/Z/Prive/", true) +
      "</D:multistatus>";
  using ::ombrix::testing::RecordedRequest;
  using ::ombrix::testing::ScriptServer;
  ScriptServer server([&](const RecordedRequest& request) {
    if (request.method == "PROPFIND" && request.target == "/Z/") {
      return ScriptServer::response(207, "Multi-Status", {{"Content-Type", "application/xml"}},
                                    listing);
    }
    if (request.method == "GET" && request.target == "/Z/a.txt") {
      return ScriptServer::response(200, "OK", {}, "a");
    }
    return ScriptServer::response(403, "Forbidden");
  });
  vault::TempDir dir;
  const fs::path root = dir / "root";
  vault::write_file(root / "Prive/secret.txt", "s");
  Result<state::StateDb> db = state::StateDb::open(dir / "state.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->put_folder("/Z/Prive"));
  struct stat info {};
  ASSERT_EQ(::lstat((root / "Prive/secret.txt").c_str(), &info), 0);
  ASSERT_TRUE(db->put({"/Z/Prive/secret.txt", false, 1, 1700000000, 1, info.st_mtim.tv_sec}));
  Result<webdav::WebDavClient> client = webdav::WebDavClient::create(server.url(), "u", "p");
  ASSERT_TRUE(client);
  const Owner owner{"u", client->base_url(), "/Z", owner_fingerprint("p")};
  ASSERT_TRUE(write_owner(root, owner));
  PassContext context{*client, root, "/Z", "Poste", owner, *db, std::make_shared<RecordingSink>()};
  context.clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };

  Result<PassSummary> summary = run_pass(context);
  ASSERT_TRUE(summary) << summary.error().message();
  ASSERT_EQ(summary->failures.size(), 1u);
  EXPECT_EQ(summary->failures[0].path, "/Z/Prive");
  EXPECT_EQ(summary->failures[0].message,
            "Emplacement en lecture seule, ou l'add-on Drive n'est pas activé pour cette "
            "organisation.");
  EXPECT_EQ(vault::read_file(root / "Prive/secret.txt"), "s");
  EXPECT_EQ(vault::read_file(root / "a.txt"), "a") << "the rest of the zone is synced";
  EXPECT_EQ(db->load_all()->size(), 3u);
  for (const auto& request : server.requests()) {
    EXPECT_TRUE(request.method == "PROPFIND" || request.method == "GET")
        << request.method << " " << request.target;
  }
}

// The mass-deletion guard, on each side, then each of the user's answers.

TEST_F(PassTest, MostFilesDeletedLocallyAreHeldUntilConfirmed) {
  constexpr int kFiles = 25;
  auto name = [](int i) { return "f" + std::to_string(100 + i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) write_local(name(i), "contenu " + std::to_string(i), kT);
  pass_ok();
  for (int i = 0; i < 23; ++i) fs::remove(local(name(i)));  // 92 %
  write_local("nouveau.txt", "n", kT);

  PassSummary held = pass_ok();
  EXPECT_EQ(held.held_remote, 23u);
  EXPECT_TRUE(held.held_new);
  EXPECT_EQ(held.uploaded, 1u) << "everything else is carried out";
  EXPECT_TRUE(vault::remote_exists(remote(name(0))));
  EXPECT_EQ(finished_status({}, held, 5).phase, Phase::Error);
  Result<state::HeldDeletions> listed = db_->held_deletions(state::HeldSide::Remote);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->paths.size(), 23u);
  EXPECT_EQ(listed->paths.front(), remote(name(0)));

  // Held again, but not new: one notification per set.
  held = pass_ok();
  EXPECT_EQ(held.held_remote, 23u);
  EXPECT_FALSE(held.held_new);

  // Confirmed, then the set changes before the next pass: held again, as a new set.
  ASSERT_TRUE(db_->approve_held_deletions());
  fs::remove(local(name(23)));
  held = pass_ok();
  EXPECT_EQ(held.held_remote, 24u);
  EXPECT_TRUE(held.held_new);
  EXPECT_TRUE(vault::remote_exists(remote(name(0))));

  // Confirmed as it stands: carried out.
  ASSERT_TRUE(db_->approve_held_deletions());
  const PassSummary applied = pass_ok();
  EXPECT_EQ(applied.removed_remote, 24u);
  EXPECT_EQ(applied.held_remote, 0u);
  EXPECT_FALSE(vault::remote_exists(remote(name(0))));
  EXPECT_EQ(remote_content(name(24)), "contenu 24");
  expect_settled();
  EXPECT_TRUE(db_->held_deletions(state::HeldSide::Remote)->paths.empty());
}

// One deletion seen by two passes (the first listed while it was still under way): the set that
// grows before the user answered is the same request, told once.
TEST_F(PassTest, AHeldSetThatGrowsBeforeTheAnswerIsNotNew) {
  constexpr int kFiles = 25;
  auto name = [](int i) { return "g" + std::to_string(100 + i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) write_local(name(i), "contenu " + std::to_string(i), kT);
  pass_ok();
  for (int i = 0; i < 20; ++i) fs::remove(local(name(i)));
  PassSummary held = pass_ok();
  EXPECT_EQ(held.held_remote, 20u);
  EXPECT_TRUE(held.held_new);
  for (int i = 20; i < kFiles; ++i) fs::remove(local(name(i)));
  held = pass_ok();
  EXPECT_EQ(held.held_remote, 25u);
  EXPECT_FALSE(held.held_new);
  EXPECT_EQ(db_->held_deletions(state::HeldSide::Remote)->paths.size(), 25u);
  EXPECT_TRUE(vault::remote_exists(remote(name(0))));
}

TEST_F(PassTest, HeldDeletionsRestoredComeBackFromTheOtherSide) {
  // Every drive file of a folder deleted on the drive: this computer would lose all it holds.
  put_remote("Docs/a.txt", "a", kT);
  put_remote("Docs/Sous/b.txt", "b", kT);
  pass_ok();
  vault::remove_remote(remote("Docs"));
  const PassSummary held = pass_ok();
  EXPECT_EQ(held.held_local, 2u);
  EXPECT_EQ(read_local("Docs/Sous/b.txt"), "b");
  EXPECT_TRUE(base(remote("Docs/Sous"))) << "the folders keep their bases too";

  ASSERT_TRUE(db_->restore_held_deletions());
  const PassSummary restored = pass_ok();
  EXPECT_EQ(restored.uploaded, 2u);
  EXPECT_EQ(restored.held_local, 0u);
  EXPECT_EQ(remote_content("Docs/a.txt"), "a");
  EXPECT_EQ(remote_content("Docs/Sous/b.txt"), "b");
  expect_settled();
}

// What a killed or failed pass leaves.

TEST_F(PassTest, NameTooLongForItsPartFileDoesNotBlockTheOthers) {
  const std::string long_name = "a" + std::string(240, 'x') + ".txt";  // 245 bytes, its part 257
  put_remote(long_name, "long", kT);
  put_remote("b.txt", "b", kT);
  put_remote("z.txt", "z", kT);
  const PassSummary summary = pass_ok();
  ASSERT_EQ(summary.failures.size(), 1u);
  EXPECT_EQ(summary.failures[0].message, "Nom trop long pour le disque : impossible de créer « " +
                                             long_name + " ». Raccourcissez le nom.");
  EXPECT_NE(summary.failures[0].detail.find("ENAMETOOLONG"), std::string::npos)
      << summary.failures[0].detail;
  EXPECT_EQ(summary.failures[0].path, remote(long_name));
  EXPECT_EQ(read_local("b.txt"), "b");
  EXPECT_EQ(read_local("z.txt"), "z");
  // The others went through: up to date, with the one file in failure.
  const SyncStatus status = finished_status({}, summary, 5);
  EXPECT_EQ(status.phase, Phase::Idle);
  EXPECT_EQ(status.message, "2 fichiers reçus · 1 fichier en échec");
  EXPECT_EQ(status.last_sync, 5);
  EXPECT_EQ(status.failed_items, summary.failures);
  EXPECT_FALSE(base(remote(long_name)));
}

TEST_F(PassTest, PartFilesOfAStoppedPassAreRemovedNeverSent) {
  write_local("a.txt.ombrix-part", "moitié", kT);
  write_local("Docs/b.pdf.ombrix-part", "moitié", kT);
  write_local("Docs/c.txt", "c", kT);
  fs::create_directory(local("dossier.ombrix-part"));
  pass_ok();
  EXPECT_FALSE(local_exists("a.txt.ombrix-part"));
  EXPECT_FALSE(local_exists("Docs/b.pdf.ombrix-part"));
  EXPECT_TRUE(local_exists("dossier.ombrix-part")) << "only files are ours to remove";
  EXPECT_FALSE(vault::remote_exists(remote("a.txt.ombrix-part")));
  EXPECT_FALSE(vault::remote_exists(remote("Docs/b.pdf.ombrix-part")));
  EXPECT_EQ(remote_content("Docs/c.txt"), "c");
}

TEST_F(PassTest, FileStillBeingWrittenWaitsForTheNextPass) {
  write_local("ancien.txt", "v1", kT);
  pass_ok();
  const auto now = std::chrono::system_clock::now();
  clock = [now] { return now; };
  write_local("copie.bin", "début");  // modified just now
  write_local("ancien.txt", "v2");
  write_local("pret.txt", "prêt", kT);
  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary.deferred, 2u);
  EXPECT_EQ(summary.uploaded, 1u);
  EXPECT_FALSE(vault::remote_exists(remote("copie.bin")));
  EXPECT_FALSE(base(remote("copie.bin")));
  EXPECT_EQ(remote_content("ancien.txt"), "v1");
  EXPECT_EQ(remote_content("pret.txt"), "prêt");

  clock = [now] { return now + kSettleTime + std::chrono::seconds(2); };
  const PassSummary later = pass_ok();
  EXPECT_EQ(later.deferred, 0u);
  EXPECT_EQ(later.uploaded, 2u);
  EXPECT_EQ(remote_content("copie.bin"), "début");
  EXPECT_EQ(remote_content("ancien.txt"), "v2");
}

// No write over a version the pass has not seen.

// The drive's copy changes between the listing and the write: the upload or deletion is refused
// by its precondition (412), nothing is lost, and the next pass keeps both versions.
TEST_F(PassTest, DriveEditBetweenListingAndWriteLosesNothing) {
  write_local("envoi.txt", "version 1", kT);
  write_local("efface.txt", "version 1 bis", kT + 1);
  pass_ok();
  write_local("envoi.txt", "ma version locale", kT + 10);
  fs::remove(local("efface.txt"));
  before_file_actions([this] {
    put_remote("envoi.txt", "version d'un autre appareil", kT + 20);
    put_remote("efface.txt", "version d'un autre appareil bis", kT + 21);
  });
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 0, 0, 0, 0, 0, 2)));
  EXPECT_EQ(remote_content("envoi.txt"), "version d'un autre appareil");
  EXPECT_EQ(remote_content("efface.txt"), "version d'un autre appareil bis");

  const PassSummary next = pass_ok();
  ASSERT_EQ(next.conflicts.size(), 1u);
  EXPECT_EQ(read_local(next.conflicts[0]), "ma version locale");
  EXPECT_EQ(remote_content(next.conflicts[0]), "ma version locale");
  EXPECT_EQ(read_local("envoi.txt"), "version d'un autre appareil");
  EXPECT_EQ(read_local("efface.txt"), "version d'un autre appareil bis");
  expect_settled();
}

// A folder deleted locally whose drive copy gained a file after the listing stays on the drive.
TEST_F(PassTest, DriveFolderIsDeletedOnlyWhenNothingUnseenIsInside) {
  put_remote("dossier/a.txt", "a", kT);
  put_remote("reste.txt", "r", kT);  // not every file goes: the deletion guard stays out of it
  pass_ok();
  fs::remove_all(local("dossier"));
  before_file_actions([this] { put_remote("dossier/arrive.txt", "nouveau", kT + 5); });
  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary.deferred, 1u) << summary_text(summary);
  EXPECT_FALSE(vault::remote_exists(remote("dossier/a.txt")));
  EXPECT_EQ(remote_content("dossier/arrive.txt"), "nouveau");
  pass_ok();
  EXPECT_EQ(read_local("dossier/arrive.txt"), "nouveau");
  expect_settled();
}

// An edit in the same second at the same size is an edit, on either side.
TEST_F(PassTest, SameSecondSameSizeEditsAreSynced) {
  write_local("local.txt", "aaaa", kT);
  put_remote("drive.txt", "1111", kT);
  pass_ok();
  ASSERT_EQ(read_local("drive.txt"), "1111");

  // Local: same size, the modification time set back to the same second.
  write_local("local.txt", "bbbb", kT);
  // Drive: same size, same second, only the sub-second part of the time differs.
  put_remote("drive.txt", "2222");
  const fs::path on_disk = fs::path(vault::vault().dav_root) / remote("drive.txt").substr(1);
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(kT), 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, on_disk.c_str(), times, 0), 0);

  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(1, 1, 0, 0, 0)));
  EXPECT_EQ(remote_content("local.txt"), "bbbb");
  EXPECT_EQ(read_local("drive.txt"), "2222");
  expect_settled();
}

// A new file with the same size and second as a deleted one, but other content (an archive
// extracted with its times kept), is sent, not taken for a rename.
TEST_F(PassTest, NewFileOfTheSameSizeAndSecondIsNotAMove) {
  write_local("ancien.txt", "contenu A", kT);
  pass_ok();
  // Written while the old file still holds its inode, then the old file removed.
  write_local("nouveau.txt", "contenu B", kT);
  fs::remove(local("ancien.txt"));
  LogCapture log;
  const PassSummary summary = pass_ok();
  EXPECT_TRUE(same_counts(summary, counts(0, 1, 0, 0, 1)));
  EXPECT_TRUE(log.matching("MOVE ").empty());
  EXPECT_EQ(remote_content("nouveau.txt"), "contenu B");
  EXPECT_FALSE(vault::remote_exists(remote("ancien.txt")));
  expect_settled();
}

// The same file new on both sides (a pass cut short before its base, a folder copied to two
// computers) is one file, not a conflict; other bytes of the same size still are one.
TEST_F(PassTest, BothNewWithTheSameBytesMakeNoConflict) {
  write_local("pareil.txt", "les mêmes octets", kT);
  put_remote("pareil.txt", "les mêmes octets", kT + 3);
  write_local("autre.txt", "version locale", kT);
  put_remote("autre.txt", "version drive!", kT + 3);
  const PassSummary summary = pass_ok();
  ASSERT_EQ(summary.conflicts.size(), 1u);
  EXPECT_EQ(summary.conflicts[0].rfind("autre (conflit ", 0), 0u) << summary.conflicts[0];
  EXPECT_TRUE(sink_->kinds_for(remote("pareil.txt")).empty());
  EXPECT_EQ(read_local("pareil.txt"), "les mêmes octets");
  EXPECT_TRUE(local_names_starting(root_, "pareil (conflit").empty());
  EXPECT_TRUE(base(remote("pareil.txt")));
  EXPECT_FALSE(local_exists("pareil.txt.ombrix-part"));
  expect_settled();
}

// A file that grows while the pass sends it is never recorded as synced at the size sent.
TEST_F(PassTest, FileGrowingWhileThePassRunsIsNeverRecordedAtAPartialSize) {
  // Larger than one block read for the upload, so that it grows between two blocks.
  const std::string start = pattern_bytes(2 * webdav::kBodyBlock);
  write_local("croissant.log", start, kT);
  std::string full = start;
  sink_->progress_hook = [&](const Progress& progress) {
    if (progress.direction != Direction::Up || progress.done >= start.size()) return;
    full += " et encore";
    write_local("croissant.log", full, kT + 1);
  };
  pass_ok();
  sink_->progress_hook = nullptr;
  const std::optional<state::BaseEntry> row = base(remote("croissant.log"));
  ASSERT_TRUE(row);
  EXPECT_NE(row->local_size, static_cast<std::int64_t>(start.size()));
  EXPECT_TRUE(same_counts(pass_ok(), counts(0, 1, 0, 0, 0))) << "sent again, whole";
  EXPECT_TRUE(same_bytes(remote_content("croissant.log").value_or(""), full));
  expect_settled();
}

// A drive that lists one file under two spellings ("/Barres/dup.txt" and "/Barres//dup.txt"):
// one item, and no request for the spelling it did not list separately (on Apache a DELETE of
// the doubled-slash spelling removes the real file).
TEST_F(PassTest, DoubledSlashListingIsOneFile) {
  vault::remove_remote(zone_);
  zone_ = vault::kDoubledSlashListing;
  vault::remove_remote(zone_);
  vault::make_remote_folder(zone_);
  put_remote("dup.txt", "le vrai fichier", kT);
  const ::ombrix::testing::ScopedLogLevel requests_too(log::Level::Debug);
  LogCapture log;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const PassSummary summary = pass_ok();
    EXPECT_TRUE(same_counts(summary, counts(round == 0 ? 1 : 0, 0, 0, 0, 0)));
  }
  EXPECT_EQ(remote_content("dup.txt"), "le vrai fichier");
  EXPECT_EQ(read_local("dup.txt"), "le vrai fichier");
  EXPECT_TRUE(log.matching("DELETE ").empty());
  // Request lines ("METHOD URL → status"), not the listings' text, which holds both spellings.
  for (const auto& record : log.matching("//dup"))
    EXPECT_EQ(record.message.find(" → "), std::string::npos)
        << "no request names the doubled spelling: " << record.message;
}

}  // namespace
}  // namespace testing
}  // namespace ombrix::sync

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;

// Downloads run up to transfer_concurrency at once, and no more: while the first file's first
// progress record is held, the next ones in the plan start (their part files appear), at least up
// to the setting (the workers may go further ahead of the held one), on no more threads than the
// setting. With 1, none starts meanwhile.
TEST_F(PassTest, DownloadsRunAtOnceUpToTheSetting) {
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"};
  for (const std::string& name : names) put_remote(name, std::string(300000, name[0]), kT);
  for (const int width : {4, 1}) {
    SCOPED_TRACE(width);
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(db_->clear());
    const auto part = [&](const std::string& name) { return local(name + ".ombrix-part"); };
    std::size_t started = 0;
    std::set<std::thread::id> threads;
    // A fetch under way has its part file, which stays until the group renames it.
    Result<PassSummary> summary = run_holding_the_first(
        names, width, static_cast<std::size_t>(width),
        [&](std::size_t i) { return fs::exists(part(names[i])); }, started, threads);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->downloaded, names.size());
    expect_started_within_the_setting(width, started, threads);
    for (const std::string& name : names) {
      EXPECT_EQ(read_local(name), std::string(300000, name[0])) << name;
      EXPECT_FALSE(fs::exists(part(name))) << name;
      EXPECT_TRUE(base(remote(name))) << name;
    }
    expect_one_growing_stream_per_file(names, 300000);
    sink_->clear();
  }
}

// Local files open for reading by this process (an upload opens its file before its first chunk).
std::set<fs::path> files_open_here() {
  std::set<fs::path> open;
  std::error_code error;
  for (const auto& link : fs::directory_iterator("/proc/self/fd", error)) {
    const fs::path target = fs::read_symlink(link.path(), error);
    if (!error) open.insert(target);
  }
  return open;
}

// Uploads run at once as downloads do: while the first one is held in its first progress record,
// the next ones have opened their files (or are already through), at least as many as the setting
// allows, on no more threads than that.
TEST_F(PassTest, UploadsRunAtOnceUpToTheSetting) {
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"};
  for (const int width : {4, 1}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(start_afresh());
    for (const std::string& name : names) write_local(name, std::string(300000, name[0]), kT);
    std::size_t started = 0;
    std::set<std::thread::id> threads;
    // Under way (its file open), or already through: its records came before the held one.
    Result<PassSummary> summary = run_holding_the_first(
        names, width, static_cast<std::size_t>(width),
        [&](std::size_t i) {
          const bool sent =
              std::any_of(sink_->progress.begin(), sink_->progress.end(),
                          [&](const Progress& record) { return record.name == names[i]; });
          return sent || files_open_here().count(fs::canonical(local(names[i]))) > 0;
        },
        started, threads);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->uploaded, names.size());
    expect_started_within_the_setting(width, started, threads);
    for (const std::string& name : names) {
      EXPECT_EQ(remote_content(name), std::string(300000, name[0])) << name;
      const std::optional<state::BaseEntry> row = base(remote(name));
      ASSERT_TRUE(row) << name;
      EXPECT_EQ(row->local_size, 300000) << name;
      EXPECT_EQ(row->remote_size, 300000) << name;
    }
    expect_one_growing_stream_per_file(names, 300000);
    sink_->clear();
  }
}

// A stop requested while several downloads run ends them all: the pass ends with the stop's
// error, no part file is left, and the next pass brings everything.
TEST_F(PassTest, StopEndsEveryDownloadUnderWay) {
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"};
  for (const std::string& name : names) put_remote(name, std::string(2000000, name[0]), kT);
  std::stop_source stop;
  // The files whose download had started (or ended) when the stop was requested: on a loaded
  // machine a fifth may start before the fourth has its part file.
  std::set<std::string> started;
  sink_->progress_hook = [&](const Progress& progress) {
    // Once four downloads are under way.
    if (progress.name != "a.bin" || stop.stop_requested()) return;
    ASSERT_TRUE(::ombrix::testing::wait_until(
        [&] { return fs::exists(local("d.bin.ombrix-part")); }, std::chrono::seconds(10)));
    for (const std::string& name : names) {
      if (local_exists(name) || fs::exists(local(name + ".ombrix-part"))) started.insert(name);
    }
    stop.request_stop();
  };
  PassContext context = this->context();
  context.client = client_->with_stop(stop.get_token());
  context.stop = stop.get_token();
  context.transfer_concurrency = 4;
  Result<PassSummary> stopped = run_pass(context);
  sink_->progress_hook = nullptr;
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), webdav::interrupted_error());
  for (const auto& item : fs::recursive_directory_iterator(root_)) {
    EXPECT_FALSE(item.path().string().ends_with(".ombrix-part")) << item.path();
  }
  EXPECT_TRUE(started.contains("d.bin"));
  for (const std::string& name : names) {
    if (!started.contains(name)) {
      EXPECT_FALSE(local_exists(name)) << name << ": started after the stop";
    }
  }

  const PassSummary resumed = pass_ok();
  EXPECT_TRUE(resumed.conflicts.empty());
  for (const std::string& name : names) {
    EXPECT_EQ(read_local(name), std::string(2000000, name[0])) << name;
    EXPECT_TRUE(base(remote(name))) << name;
  }
}

// A large download under way holds back neither the small files of the same pass nor their
// count: while the large file's answer is held part-way at a relay in front of the drive (so it
// is certainly unfinished), the small files land in the folder with their bases, and the files
// done counted and published move. With several transfers at once the large file comes first in
// the plan; one at a time, it comes last and the small ones must not wait for it to be committed.
TEST_F(PassTest, SmallFilesLandWhileALargeDownloadIsUnderWay) {
  constexpr int kSmall = 60;
  const std::string large = pattern_bytes(8 << 20);
  const auto small_name = [](int i) { return "petit-" + std::to_string(100 + i) + ".txt"; };
  const auto small_bytes = [](int i) { return "petit fichier " + std::to_string(i) + "\n"; };
  const auto port_at = vault::vault().webdav_url.rfind(':');
  vault::GatedRelay relay(std::stoi(vault::vault().webdav_url.substr(port_at + 1)));
  ASSERT_NE(relay.port(), 0);
  Result<webdav::WebDavClient> relayed =
      webdav::WebDavClient::create("http://127.0.0.1:" + std::to_string(relay.port()),
                                   vault::vault().username, vault::vault().token);
  ASSERT_TRUE(relayed) << relayed.error().message();

  struct Case {
    int width;
    std::string large_name;
  };
  for (const Case& c : {Case{4, "a-grand.bin"}, Case{1, "z-grand.bin"}}) {
    SCOPED_TRACE(c.width);
    ASSERT_TRUE(start_afresh());
    put_remote(c.large_name, large, kT);
    for (int i = 0; i < kSmall; ++i) put_remote(small_name(i), small_bytes(i), kT);
    relay.hold_answer("/" + c.large_name + " HTTP/", 256 * 1024);

    std::mutex published_mutex;  // counts go out from the transfers' threads and the pass's
    std::vector<PassCounts> published;
    auto progress = std::make_shared<PassProgress>([&](const PassCounts& counts) {
      std::scoped_lock lock(published_mutex);
      published.push_back(counts);
    });
    PassContext context = this->context();
    context.client = *relayed;
    context.progress = progress;
    context.transfer_concurrency = c.width;
    std::optional<Result<PassSummary>> summary;
    std::thread pass_thread([&] { summary = run_pass(context); });

    // In place with their bases: their group was committed (the renames come before the bases).
    const auto small_files_landed = [&] {
      for (int i = 0; i < kSmall; ++i) {
        if (!local_exists(small_name(i)) || read_local(small_name(i)) != small_bytes(i))
          return false;
      }
      Result<std::vector<state::BaseEntry>> rows = db_->load_all();
      return rows && std::count_if(rows->begin(), rows->end(), [&](const state::BaseEntry& row) {
                       return row.path.starts_with(remote("petit-"));
                     }) == kSmall;
    };
    const auto files_done_published = [&] {
      std::scoped_lock lock(published_mutex);
      return !published.empty() && published.back().files_done >= kSmall;
    };
    const bool landed = ::ombrix::testing::wait_until(
        [&] {
          return relay.answer_held() && small_files_landed() && files_done_published() &&
                 progress->snapshot() && progress->snapshot()->files_done >= kSmall;
        },
        std::chrono::seconds(60));
    // Looked at while the large answer is still held: the large file cannot be complete.
    EXPECT_TRUE(landed);
    EXPECT_TRUE(relay.answer_held());
    EXPECT_FALSE(local_exists(c.large_name));
    if (landed) {
      const std::optional<PassCounts> now = progress->snapshot();
      ASSERT_TRUE(now);
      EXPECT_EQ(now->files_total, static_cast<std::uint64_t>(kSmall + 1));
      EXPECT_EQ(now->files_done, static_cast<std::uint64_t>(kSmall));
      EXPECT_LT(now->bytes_done, now->bytes_total);
      EXPECT_EQ(now->current, remote(c.large_name));
    }
    relay.release_answer();
    pass_thread.join();
    progress->ended();  // as the driver does once the pass returns
    ASSERT_TRUE(summary && *summary) << (summary ? summary->error().message() : "no pass");
    EXPECT_EQ((*summary)->downloaded, static_cast<std::uint64_t>(kSmall + 1));
    EXPECT_TRUE(same_bytes(read_local(c.large_name), large));
    EXPECT_TRUE(base(remote(c.large_name)));
    {
      std::scoped_lock lock(published_mutex);
      ASSERT_FALSE(published.empty());
      EXPECT_EQ(published.back().files_done, static_cast<std::uint64_t>(kSmall + 1));
    }
    expect_settled();
  }
}

}  // namespace
}  // namespace ombrix::sync::testing
