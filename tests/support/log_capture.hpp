// Collects the log records written while it lives, so a test can check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log.hpp"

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

}  // namespace ombrix::testing
