// System notifications (libnotify on the desktop, the log when headless). notify() is safe from
// any thread; a notification that cannot be shown is logged, never reported to the caller.
#pragma once

#include <string>

namespace ombrix::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace ombrix::platform
