// Collects the log records written while it lives, so a test can check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace ombrix::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records whose message contains the text.
  std::vector<LogRecord> matching(const std::string& text) const;

 private:
  int sink_id_ = 0;
  mutable std::mutex mutex_;  // guards records_
  std::vector<LogRecord> records_;
};

// Sets the log level while it lives (request lines of successful requests are debug records),
// then puts back the level that was set before.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(log::Level level) {
    for (log::Level known :
         {log::Level::Debug, log::Level::Info, log::Level::Warning, log::Level::Error}) {
      if (log::enabled(known)) {
        previous_ = known;
        break;
      }
    }
    log::set_level(level);
  }
  ~ScopedLogLevel() { log::set_level(previous_); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  log::Level previous_ = log::Level::Error;
};

}  // namespace ombrix::testing
