// Whether the desktop session starts the program when the user logs in, and the switch for it.
// The application owns one for its whole life; the commands call it on their lane, one at a time.
// An implementation keeps no state in memory: it reads and writes the session's own entry, so a
// change made with the desktop's start-up settings is what the next read reports.
#pragma once

#include "base/app_error.hpp"

namespace ombrix::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the session will start the program at the next login.
  virtual Result<bool> enabled() const = 0;
  // Turns it on or off; on failure the previous state is left as it was.
  virtual Status set_enabled(bool enabled) = 0;
};

}  // namespace ombrix::platform
