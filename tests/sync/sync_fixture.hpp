// Fixture of the sync scenario tests: a real temporary sync root, a real state database, a
// WebDavClient to the development vault, and a zone of the vault's drive of its own per test
// ("/Famille/<suite>.<test>"), so tests never see one another's files. A recording sink keeps
// every activity and progress record and can run a hook on each, which the tests use to change
// a file at a precise moment of a pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/state_db.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/events.hpp"
#include "sync/pass.hpp"
#include "webdav/client.hpp"

namespace ombrix::sync::testing {

class RecordingSink final : public SyncSink {
 public:
  void on_activity(const Activity& activity) override;
  void on_progress(const Progress& progress) override;

  // The kinds of the activities recorded for a drive path, in order.
  std::vector<ActivityKind> kinds_for(const std::string& path) const;
  void clear();

  std::vector<Activity> activities;
  std::vector<Progress> progress;
  // Run after each record is kept; a hook may clear or replace itself.
  std::function<void(const Activity&)> activity_hook;
  std::function<void(const Progress&)> progress_hook;
};

// Compares two byte strings and, when they differ, says where instead of printing them whole.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// Sets a path's modification time without following a link.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds);

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The drive path of a path relative to the zone, and the local path of the same item.
  std::string remote(const std::string& relative) const { return zone_ + "/" + relative; }
  std::filesystem::path local(const std::string& relative) const { return root_ / relative; }

  // Writes a local file (creating its folders) and, when given, sets its modification time.
  void write_local(const std::string& relative, const std::string& bytes,
                   std::optional<std::int64_t> mtime = std::nullopt);
  // Puts a file straight into the drive's served tree, with a modification time when given.
  void put_remote(const std::string& relative, const std::string& bytes,
                  std::optional<std::int64_t> mtime = std::nullopt);
  std::string read_local(const std::string& relative) const;
  bool local_exists(const std::string& relative) const;

  // Empties the zone on the drive, the local folder and the bases: for a test that runs its
  // scenario again from the start.
  [[nodiscard]] Status start_afresh();

  PassContext context() const;
  Result<PassSummary> pass() const { return run_pass(context()); }
  // Runs a pass that must succeed (the test fails otherwise) and returns its summary.
  PassSummary pass_ok();
  // The base row of a drive path.
  std::optional<state::BaseEntry> base(const std::string& drive_path) const;

  std::string zone_;
  ::ombrix::testing::TempDir dir_;
  std::filesystem::path root_;
  std::optional<webdav::WebDavClient> client_;
  std::optional<state::StateDb> db_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // The pass's clock (none: a little ahead of the system clock) and trash (none: removal).
  std::function<std::chrono::system_clock::time_point()> clock;
  platform::Trash* trash = nullptr;
  // Whether the drive honours write preconditions (none: the pass probes it).
  std::optional<bool> drive_honours_preconditions;
  // Drive folders the passes leave out (PassContext::excluded_folders).
  std::vector<std::string> excluded_folders;
  // The local disk as the pass sees it (none: the program's POSIX one).
  files::LocalFs* local_fs = nullptr;
};

}  // namespace ombrix::sync::testing
