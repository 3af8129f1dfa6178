// System notifications (libnotify on the desktop, the log when headless). notify() is safe from
// any thread; a notification that cannot be shown is logged, never reported to the caller. A
// click on a notification runs the action given to set_on_click (the desktop shell opens its
// window), on the main thread.
#pragma once

#include <functional>
#include <string>

namespace ombrix::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // What a click on a notification does; empty: nothing. Safe from any thread.
  virtual void set_on_click(std::function<void()> action) { (void)action; }
};

}  // namespace ombrix::platform
