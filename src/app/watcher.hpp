// The watcher on the sync root: a platform file watcher whose events pass through the filter
// below, which only sets the application's change flag (the scheduler runs the pass). Owned by
// the AppState's watcher slot; destroying it stops watching.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/file_watcher.hpp"
#include "sync/own_writes.hpp"

namespace ombrix::app {
class AppState;
}

namespace ombrix::app {

// True when the event means the folder's contents may have changed: a creation, removal, rename
// or modification whose last path component is not ignored, or lost events. Access and
// metadata-only changes never count, nor a path still as a sync pass left it (`own_writes`).
bool event_signals_change(const platform::FileEvent& event, sync::OwnWrites* own_writes = nullptr);

class Watcher {
 public:
  explicit Watcher(std::unique_ptr<platform::FileWatcher> watcher) : watcher_(std::move(watcher)) {}

 private:
  std::unique_ptr<platform::FileWatcher> watcher_;
};

// Replaces the watcher on the current sync root (no root: the slot is emptied). When the root
// cannot be watched, logs "dossier local non surveillé ({}) — repli sur le sondage" and leaves the
// slot empty: passes then run on the schedule alone.
void start_watcher(AppState& state);

}  // namespace ombrix::app
