// A pass's own local changes (downloads renamed into place, folders created, conflict copies set
// aside, local deletions) do not set the watcher's change flag; a user's edit right after does.
// Real inotify on a real sync root, a real pass against the development vault.
#include "sync/own_writes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/watcher.hpp"
#include "platform/linux/inotify_watcher.hpp"
#include "support/file_events.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;
using Kind = platform::FileEvent::Kind;

class OwnWritesTest : public SyncFixture {};

TEST_F(OwnWritesTest, APassDoesNotTriggerTheNextOneButAUserEditDoes) {
  put_remote("gone.txt", "supprimé sur le drive ensuite", 1700000000);
  pass_ok();
  ::ombrix::testing::remove_remote(remote("gone.txt"));
  put_remote("Docs/a.txt", "a", 1700000000);
  put_remote("Docs/Sous/c.txt", "c", 1700000000);
  put_remote("b.txt", "b", 1700000000);
  put_remote("conflit.txt", "version du drive", 1700000000);
  write_local("conflit.txt", "version locale, plus longue", 1700000100);

  auto own_writes = std::make_shared<OwnWrites>();
  std::atomic<bool> changed{false};
  ::ombrix::testing::FileEventLog events;
  std::vector<std::string> counted;  // the events that counted (read once the log is complete)
  Result<std::unique_ptr<platform::FileWatcher>> watcher =
      platform::linux_impl::start_inotify_watcher(root_, [&](const platform::FileEvent& event) {
        if (app::event_signals_change(event, own_writes.get()) && !changed.exchange(true)) {
          counted.push_back(std::to_string(static_cast<int>(event.kind)) + " " +
                            event.path.string());
        }
        events.record(event);
      });
  ASSERT_TRUE(watcher) << watcher.error().message();

  PassContext context = this->context();
  context.own_writes = own_writes;
  Result<PassSummary> summary = run_pass(context);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->downloaded, 4u);
  EXPECT_EQ(summary->removed_local, 1u);
  ASSERT_EQ(summary->conflicts.size(), 1u);

  // Events come in order: once this one is seen, every event of the pass has been filtered.
  ::ombrix::testing::write_file(root_ / ".ombrix-fin", "");
  ASSERT_TRUE(events.wait_for(Kind::Created, root_ / ".ombrix-fin"));
  // The pass's changes did reach the watcher, and none of them counted.
  EXPECT_TRUE(events.wait_for(Kind::Renamed, root_ / "b.txt"));
  EXPECT_TRUE(events.wait_for(Kind::Created, root_ / "Docs"));
  EXPECT_TRUE(events.wait_for(Kind::Removed, root_ / "gone.txt"));
  EXPECT_TRUE(events.wait_for(Kind::Renamed, root_ / summary->conflicts[0]));
  EXPECT_FALSE(changed.load()) << "counted: " << (counted.empty() ? "" : counted.front());

  // A user's edit of a file the pass has just written is a change.
  write_local("Docs/a.txt", "modifié par l'utilisateur");
  EXPECT_TRUE(
      ::ombrix::testing::wait_until([&] { return changed.load(); }, std::chrono::seconds(5)));
}

// The record itself: a path counts as the pass's own only while it is what the pass left there.
TEST(OwnWrites, APathIsOwnOnlyWhileItIsAsRecorded) {
  ::ombrix::testing::TempDir dir;
  const fs::path file = dir / "a.txt";
  const fs::path folder = dir / "Docs";
  const fs::path gone = dir / "parti.txt";
  ::ombrix::testing::write_file(file, "écrit par la passe");
  fs::create_directory(folder);
  OwnWrites own;
  own.record(file);
  own.record(folder);
  own.record(gone);
  EXPECT_TRUE(own.is_own(file));
  EXPECT_TRUE(own.is_own(folder));
  EXPECT_TRUE(own.is_own(gone));
  EXPECT_FALSE(own.is_own(dir / "jamais.txt"));

  // A name added inside the folder leaves it the pass's own; everything else is a change.
  ::ombrix::testing::write_file(folder / "x.txt", "x");
  EXPECT_TRUE(own.is_own(folder));
  ::ombrix::testing::write_file(file, "réécrit par l'utilisateur, plus long");
  EXPECT_FALSE(own.is_own(file));
  ::ombrix::testing::write_file(gone, "recréé");
  EXPECT_FALSE(own.is_own(gone));
  fs::remove_all(folder);
  EXPECT_FALSE(own.is_own(folder));
}

}  // namespace
}  // namespace ombrix::sync::testing
