// The driver of sync passes and the scheduler that calls it. Every pass goes through run_once,
// which takes the busy flag by compare-and-swap, so at most one pass runs at a time; a request
// made while one runs is dropped. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace ombrix::commands {
class AppState;
}

namespace ombrix::sync {

inline constexpr std::chrono::seconds kSchedulerTick{2};
inline constexpr std::chrono::seconds kMaxTimeBetweenPasses{60};

// One pass if syncing is configured and none is running: status "syncing", the pass, the alert
// state, status "idle" or "error", notifications. Without connection, root or zone: status
// "disabled". Returns when the pass (if any) is over.
void run_once(commands::AppState& state);

// Starts one run_once on the worker pool and returns at once.
void kick(commands::AppState& state);

// Starts the scheduler thread: every tick it runs a pass when the change flag was set, when the
// maximum time has passed since its own last pass, or at its first check. The returned function
// stops it and waits for the pass it may be running.
std::function<void()> start_scheduler(commands::AppState& state);

}  // namespace ombrix::sync
