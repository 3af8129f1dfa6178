// The watcher on the sync root with real inotify: which changes set the change flag.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "app/watcher.hpp"
#include "platform/linux/inotify_watcher.hpp"
#include "support/app_fixture.hpp"
#include "support/file_events.hpp"
#include "support/log_capture.hpp"

namespace ombrix {
namespace {

using Kind = platform::FileEvent::Kind;

// event_signals_change decides from the kind and the last path component alone: creations, edits,
// removals and renames count; a metadata-only change and the ignored names in the table do not;
// and an overflow, which means inotify dropped events, counts as a change though it has no path.
TEST(WatcherFilter, DecidesByKindAndLastComponent) {
  struct Case {
    Kind kind;
    const char* path;
    bool change;
  };
  const Case cases[] = {
      {Kind::Created, "/r/notes.txt", true},
      {Kind::Modified, "/r/a/b/notes.txt", true},
      {Kind::Removed, "/r/notes.txt", true},
      {Kind::Renamed, "/r/notes.txt", true},
      {Kind::MetadataOnly, "/r/notes.txt", false},
      {Kind::Created, "/r/.DS_Store", false},
      {Kind::Modified, "/r/rapport.pdf.ombrix-part", false},
      {Kind::Created, "/r/~$lettre.docx", false},
      {Kind::Overflow, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(app::event_signals_change({c.kind, c.path}), c.change);
  }
}

// Records every raw event after the watcher's own handler has seen it.
class RawEvents : public testing::FileEventLog {
 public:
  // The app's handler runs first and the event is recorded after it in the same callback, so once
  // wait_for sees an event the handler has already dealt with it and state.changed can be read
  // without waiting further.
  platform::FileWatcherFactory factory() {
    return [this](const std::filesystem::path& root, platform::FileEventHandler handler) {
      return platform::linux_impl::start_inotify_watcher(
          root, [this, handler](const platform::FileEvent& event) {
            handler(event);
            record(event);
          });
    };
  }
};

// Polls every 5 ms for up to 5 s and returns false on timeout, so a missed event fails the check
// instead of hanging the test.
bool wait_for_flag(std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Watcher, SetsTheChangeFlagForRealChangesOnly) {
  testing::TempDir root;
  testing::write_file(root / "existant.txt", "x");
  auto settings = testing::test_settings();
  settings.sync_root = root.path();
  RawEvents raw;
  testing::AppFixture app(settings);
  // The fixture has no watcher factory; give the state one through a second fixture-like setup.
  app::AppServices services = app.state().services();
  services.watcher_factory = raw.factory();
  app::AppState state(settings, app.state().database(), services);
  app::start_watcher(state);
  ASSERT_TRUE(state.has_watcher());

  // Ignored names and a permission change leave the flag alone.
  testing::write_file(root / ".DS_Store", "x");
  testing::write_file(root / "photo.jpg.ombrix-part", "x");
  ASSERT_EQ(::chmod((root / "existant.txt").c_str(), 0600), 0);
  // Waiting for the raw events first matters: since the handler has already seen each one, a flag
  // still false proves it ignored them rather than not having received them yet.
  ASSERT_TRUE(raw.wait_for(Kind::Created, root / ".DS_Store"));
  ASSERT_TRUE(raw.wait_for(Kind::Created, root / "photo.jpg.ombrix-part"));
  ASSERT_TRUE(raw.wait_for(Kind::MetadataOnly, root / "existant.txt"));
  EXPECT_FALSE(state.changed.load());

  // A save sets it.
  testing::write_file(root / "lettre.txt", "bonjour");
  // Events arrive on the watcher's thread, so the flag is polled.
  EXPECT_TRUE(wait_for_flag(state.changed));

  // A file in a folder created after the watcher started sets it too.
  std::filesystem::create_directory(root / "nouveau");
  // The folder's creation is seen before writing inside it, and the flag is cleared so that only
  // the inner file's event can set it again.
  ASSERT_TRUE(raw.wait_for(Kind::Created, root / "nouveau"));
  state.changed = false;
  testing::write_file(root / "nouveau" / "dedans.txt", "x");
  ASSERT_TRUE(raw.wait_for(Kind::Created, root / "nouveau" / "dedans.txt"));
  EXPECT_TRUE(state.changed.load());
  state.set_watcher(nullptr);
}

// A missing sync root cannot be watched: start_watcher leaves the state without a watcher and logs
// exactly one warning with the path and the system's error text, ending on the fallback to
// polling.
TEST(Watcher, UnwatchableRootFallsBackToPollingWithAWarning) {
  testing::TempDir dir;
  auto settings = testing::test_settings();
  settings.sync_root = dir / "absent";
  testing::AppFixture app(settings);
  app::AppServices services = app.state().services();
  services.watcher_factory = platform::linux_impl::start_inotify_watcher;
  app::AppState state(settings, app.state().database(), services);
  testing::LogCapture logs;
  app::start_watcher(state);
  EXPECT_FALSE(state.has_watcher());
  auto warnings = logs.matching("dossier local non surveillé (surveillance de ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "dossier local non surveillé (surveillance de " +
                                     (dir / "absent").string() +
                                     " : No such file or directory) — repli sur le sondage");
  EXPECT_EQ(warnings[0].target, "ombrix_desktop_lib::sync::watcher");
}

}  // namespace
}  // namespace ombrix
