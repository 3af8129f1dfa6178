// The main thread's event loop, seen from the core: a place to post work that must run there
// (commands marked "on the calling thread", window and tray work). post() is safe from any thread;
// tasks run one at a time, in the order posted.
#pragma once

#include <functional>

namespace ombrix::platform {

class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual bool is_current() const = 0;
};

}  // namespace ombrix::platform
