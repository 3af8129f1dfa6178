// The main thread's event loop, seen from the core: a place to post work that must run there
// (commands marked "on the calling thread", window and tray work). post() is safe from any thread;
// tasks run one at a time, in the order posted.
#pragma once

#include <chrono>
#include <functional>

namespace ombrix::platform {

class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` there once `delay` has passed, no sooner: a timer of the loop, which holds no
  // thread while it waits. Tasks due together run in the order posted.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual bool is_current() const = 0;
};

// The loop itself, owned by the entry: run() on the main thread until quit() (any thread).
class MainLoop : public MainThread {
 public:
  virtual void run() = 0;
  virtual void quit() = 0;
  // Ends the loop on SIGINT and SIGTERM.
  virtual void quit_on_signals() = 0;
};

}  // namespace ombrix::platform
