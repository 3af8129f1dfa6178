/*
 * Provides the shared setup of the sync tests. RecordingSink stores each activity and progress
 * record before running the matching hook, and same_bytes reports where two byte strings first
 * differ. SyncFixture::SetUp gives each test its own drive zone, named from the suite and test,
 * plus a local root and a state database in a temporary folder, and TearDown removes the zone.
 * context() rebuilds a PassContext from the fixture's fields on every call, so a test sets clock,
 * trash and the other options before it runs a pass.
 */
#include "sync/sync_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sync/policy.hpp"

namespace ombrix::sync::testing {

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

// A hook may replace or clear itself: it runs from a copy.
void RecordingSink::on_activity(const Activity& activity) {
  // The record is stored before the hook runs, so a hook already finds it at the end of
  // activities.
  activities.push_back(activity);
  if (const auto hook = activity_hook) hook(activity);
}

void RecordingSink::on_progress(const Progress& record) {
  progress.push_back(record);
  if (const auto hook = progress_hook) hook(record);
}

// Linear scan with exact path equality: a path with no record gives an empty vector.
std::vector<ActivityKind> RecordingSink::kinds_for(const std::string& path) const {
  std::vector<ActivityKind> kinds;
  for (const Activity& activity : activities) {
    if (activity.path == path) kinds.push_back(activity.kind);
  }
  return kinds;
}

// Hooks are kept: only the recorded activities and progress records are dropped.
void RecordingSink::clear() {
  activities.clear();
  progress.clear();
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // at becomes the length of the common prefix. For "abcX" against "abcY" it is 3; when one string
  // is a prefix of the other, it equals the shorter size.
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // Shows at most 40 bytes from the first difference, or "<end>" for the string that ends there.
  auto excerpt = [at](const std::string& text) {
    return at >= text.size() ? std::string("<end>") : "\"" + text.substr(at, 40) + "\"";
  };
  return ::testing::AssertionFailure()
         << actual.size() << " bytes instead of " << expected.size() << ", first difference at "
         << at << ": " << excerpt(actual) << " instead of " << excerpt(expected);
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  // The access time is left as it is (UTIME_OMIT), the modification time gets whole seconds with
  // zero nanoseconds, and AT_SYMLINK_NOFOLLOW changes a link itself, not its target.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    // A non-fatal failure, so the calling test goes on and shows its own checks as well.
    ADD_FAILURE() << "utimensat " << path << " : " << std::strerror(errno);
  }
}

void SyncFixture::SetUp() {
  const vault::Vault& drive = vault::vault();
  // A fatal assertion here leaves zone_ empty, so gtest skips the test body and TearDown removes
  // nothing.
  ASSERT_FALSE(drive.webdav_url.empty()) << "the development vault did not start";
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // Parameterised names contain '/', which would nest folders: "Inst/Suite.Test/0" becomes
  // "Inst_Suite.Test_0", one folder of the zone.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  zone_ = drive.writable_zone + "/" + name;
  // Removing first clears what an earlier run of the same test left behind, so every test starts
  // from an empty zone.
  vault::remove_remote(zone_);
  vault::make_remote_folder(zone_);

  // The state database sits beside root_, not inside it, so no pass ever sees it as a synced file.
  root_ = dir_ / "root";
  fs::create_directories(root_);
  Result<webdav::WebDavClient> client =
      webdav::WebDavClient::create(drive.webdav_url, drive.username, drive.token);
  ASSERT_TRUE(client) << client.error().message();
  // client_ and db_ are optionals because both are built by fallible factories; after a failed
  // assertion they stay empty.
  client_.emplace(*std::move(client));
  Result<state::StateDb> db = state::StateDb::open(dir_ / "state.db");
  ASSERT_TRUE(db) << db.error().message();
  db_.emplace(*std::move(db));
}

void SyncFixture::TearDown() {
  // zone_ is empty when SetUp stopped before naming it, and then there is nothing on the drive to
  // remove.
  if (!zone_.empty()) vault::remove_remote(zone_);
}

void SyncFixture::write_local(const std::string& relative, const std::string& bytes,
                              std::optional<std::int64_t> mtime) {
  vault::write_file(local(relative), bytes);
  if (mtime) set_mtime(local(relative), *mtime);
}

void SyncFixture::put_remote(const std::string& relative, const std::string& bytes,
                             std::optional<std::int64_t> mtime) {
  vault::put_remote_file(remote(relative), bytes);
  if (mtime) vault::set_remote_mtime(remote(relative), *mtime);
}

std::string SyncFixture::read_local(const std::string& relative) const {
  return vault::read_file(local(relative));
}

bool SyncFixture::local_exists(const std::string& relative) const {
  std::error_code ec;
  // symlink_status counts a dangling link as present, and a status error counts as absent.
  return fs::exists(fs::symlink_status(local(relative), ec));
}

// The drive zone is emptied, then the local root, then the bases. Only the database result is
// returned.
Status SyncFixture::start_afresh() {
  vault::remove_remote(zone_);
  vault::make_remote_folder(zone_);
  fs::remove_all(root_);
  fs::create_directories(root_);
  return db_->clear();
}

PassContext SyncFixture::context() const {
  const vault::Vault& drive = vault::vault();
  // The owner ties the pass to this account, this server and this zone, with a fingerprint of the
  // token in place of the token itself.
  Owner owner{drive.username, client_->base_url(), zone_, owner_fingerprint(drive.token)};
  PassContext context{*client_, root_, zone_, "Poste de test", owner, *db_, sink_};
  // Files the tests write count as settled unless a test sets a clock of its own.
  context.clock = clock ? clock : [] { return std::chrono::system_clock::now() + kSettleTime * 3; };
  context.trash = trash;
  context.drive_honours_preconditions = drive_honours_preconditions;
  context.excluded_folders = excluded_folders;
  context.local_fs = local_fs;
  return context;
}

// EXPECT rather than ASSERT lets the test continue after a failed pass, with an empty summary.
PassSummary SyncFixture::pass_ok() {
  Result<PassSummary> summary = pass();
  EXPECT_TRUE(summary) << summary.error().message();
  return summary ? *summary : PassSummary{};
}

// All rows are loaded and scanned. A load error is reported as a failure and gives nullopt, the
// same answer as a path with no row.
std::optional<state::BaseEntry> SyncFixture::base(const std::string& drive_path) const {
  Result<std::vector<state::BaseEntry>> rows = db_->load_all();
  if (!rows) {
    ADD_FAILURE() << rows.error().message();
    return std::nullopt;
  }
  for (const state::BaseEntry& row : *rows) {
    if (row.path == drive_path) return row;
  }
  return std::nullopt;
}

}  // namespace ombrix::sync::testing
