// The driver of sync passes and the scheduler that calls it. Every pass goes through run_once,
// which takes the busy flag of AppState, so at most one pass runs at a time; a request made while
// one runs is dropped (the scheduler keeps its change flag for the next tick). A pass ends early
// when the flag's stop token is requested (AppState::take_over, cancel_pass_and_wait). Safe from
// any thread.
#pragma once

#include <chrono>
#include <functional>

#include "base/app_error.hpp"

namespace ombrix::app {
class AppState;
}

namespace ombrix::app {

inline constexpr std::chrono::seconds kSchedulerTick{2};
inline constexpr std::chrono::seconds kMaxTimeBetweenPasses{60};

// What became of a request for a pass.
struct PassRun {
  bool dropped = false;  // another pass (or a space change) held the busy flag: nothing ran
  Status result;         // the pass's failure, when one ran and failed
  bool paused = false;   // syncing is paused (app/pause.hpp): nothing ran
};

// One pass if syncing is configured, not paused, and none is running: status "syncing", the pass,
// the alert state, status "idle" or "error" (also kept in the status file beside the state
// database), notifications. A pass stopped by its stop token changes neither the alert state nor
// the notifications. Without connection, root or zone: status "disabled". Returns when the pass (if
// any) is over.
PassRun run_once(AppState& state);

// Starts one run_once on the worker pool and returns at once.
void kick(AppState& state);

// Starts the scheduler thread: every tick that is not paused it runs a pass when the change flag
// was set, when the maximum time has passed since its own last pass, or at its first check. The
// returned function stops it and waits for the pass it may be running.
std::function<void()> start_scheduler(AppState& state);

}  // namespace ombrix::app
