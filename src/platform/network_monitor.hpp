// Whether the computer's connection is metered (a phone's data plan, a capped mobile link), as
// the system tells it, and a call each time that changes. Owned by the application and alive
// until it ends; is_metered() may be called from any thread, the change callback runs on the
// main thread. A platform without a monitor has none: the application then counts every
// connection as unmetered.
#pragma once

#include <functional>

namespace ombrix::platform {

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  virtual bool is_metered() const = 0;
  // `changed` receives the new value each time it changes. Set once, at start-up, before the
  // main loop runs.
  virtual void on_change(std::function<void(bool metered)> changed) = 0;
};

}  // namespace ombrix::platform
