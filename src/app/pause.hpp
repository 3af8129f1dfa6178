// Pausing syncing: the user's pause (until resumed, or for a number of minutes, kept in the
// settings across restarts) and the pause of a metered connection (setting pauseOnMetered).
// While paused the watcher keeps recording local changes (the change flag stays set), the
// scheduler and run_once start no pass, and a pause stops the pass under way as the commands
// that change the sync state do (AppState::take_over). The pause state lives in AppState behind
// its pause lock; these functions may be called from any thread but the main one (they save the
// settings and wait for the running pass to stop). A timed pause ends by a timer of the main
// loop, which hands the resume to the worker pool.
#pragma once

#include <cstdint>
#include <optional>

#include "app/sync_status.hpp"
#include "base/app_error.hpp"

namespace ombrix::app {

class AppState;

// The longest timed pause, in minutes (a week).
inline constexpr int kMaxPauseMinutes = 10'080;

// Pauses syncing until resume_sync (`minutes` none) or for 1 to kMaxPauseMinutes minutes. A
// pause given again replaces the previous one. Saved first; then the running pass is stopped
// (a part file it was writing is removed as for any stop) and the status becomes the pause's.
// Answers the status. Errors: a duration out of range (nothing changes), the settings that
// cannot be saved (nothing changes).
Result<app::SyncStatus> pause_sync(AppState& state, std::optional<int> minutes);

// Ends the user's pause and starts a pass at once, unless the connection keeps syncing paused
// (metered). Answers the status. Error: the settings that cannot be saved (still paused).
Result<app::SyncStatus> resume_sync(AppState& state);

// Tells the state whether the connection is metered now; with pauseOnMetered on, a metered one
// pauses (reason "metered") and an unmetered one ends that pause, starting a pass, unless the
// user paused too (the user's pause stays).
void set_network_metered(AppState& state, bool metered);
// Weighs the last reported connection again after pauseOnMetered changed.
void refresh_metered_pause(AppState& state);

// At start-up: ends a saved timed pause whose time is over (saving the settings), or sets the
// timer that ends it.
void restore_pause(AppState& state);

// Milliseconds since the epoch.
std::int64_t now_ms();

}  // namespace ombrix::app
