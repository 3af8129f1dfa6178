// The recursive inotify watcher on a real folder.
#include "platform/linux/inotify_watcher.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_events.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

using Kind = platform::FileEvent::Kind;

using EventLog = testing::FileEventLog;

// Each wait_for waits for one event kind at one path. The steps run in order because each uses
// what the one before made.
TEST(InotifyWatcher, ReportsChangesBelowTheRootIncludingNewFolders) {
  testing::TempDir root;
  EventLog log;
  auto watcher = platform::linux_impl::start_inotify_watcher(root.path(), log.handler());
  ASSERT_TRUE(watcher) << watcher.error().message();

  testing::write_file(root / "a.txt", "un");
  EXPECT_TRUE(log.wait_for(Kind::Created, root / "a.txt"));

  std::filesystem::create_directories(root / "nouveau");
  // ASSERT, because if the folder's creation is never seen, the check on b.txt inside it would
  // tell nothing.
  ASSERT_TRUE(log.wait_for(Kind::Created, root / "nouveau"));
  // The new folder is watched as soon as it appears.
  testing::write_file(root / "nouveau" / "b.txt", "deux");
  EXPECT_TRUE(log.wait_for(Kind::Created, root / "nouveau" / "b.txt"));

  std::filesystem::rename(root / "a.txt", root / "c.txt");
  // A rename is reported as Renamed at the new path, c.txt.
  EXPECT_TRUE(log.wait_for(Kind::Renamed, root / "c.txt"));
  std::filesystem::remove(root / "c.txt");
  EXPECT_TRUE(log.wait_for(Kind::Removed, root / "c.txt"));
}

// a.txt is written before the watcher starts, so its creation is not logged. After chmod, every
// logged event must therefore be MetadataOnly.
TEST(InotifyWatcher, PermissionChangeIsMetadataOnly) {
  testing::TempDir root;
  testing::write_file(root / "a.txt", "un");
  EventLog log;
  auto watcher = platform::linux_impl::start_inotify_watcher(root.path(), log.handler());
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_EQ(::chmod((root / "a.txt").c_str(), 0600), 0);
  ASSERT_TRUE(log.wait_for(Kind::MetadataOnly, root / "a.txt"));
  // events() is read right after wait_for, so events that arrive later are not checked.
  for (const auto& event : log.events()) EXPECT_EQ(event.kind, Kind::MetadataOnly);
}

TEST(InotifyWatcher, MissingRootFailsWithTheSystemReason) {
  testing::TempDir root;
  EventLog log;
  // The root is a path that was never created. The message must be exactly the system's text for
  // ENOENT.
  auto watcher = platform::linux_impl::start_inotify_watcher(root / "absent", log.handler());
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace ombrix
