/*
 * Registers a log sink on construction that appends every record under mutex_, and removes it on
 * destruction; readers get copies.
 */
#include "support/log_capture.hpp"

namespace ombrix::testing {

LogCapture::LogCapture() {
  sink_id_ = log::add_sink([this](log::Level level, std::string_view target, std::string_view message) {
    std::scoped_lock lock(mutex_);
    // The views are copied into strings so each record owns its text.
    records_.push_back({level, std::string(target), std::string(message)});
  });
}

LogCapture::~LogCapture() { log::remove_sink(sink_id_); }

std::vector<LogRecord> LogCapture::records() const {
  std::scoped_lock lock(mutex_);
  return records_;
}

std::vector<LogRecord> LogCapture::matching(const std::string& text) const {
  std::vector<LogRecord> out;
  // Searches a snapshot taken by records(), so the lock is not held during the search.
  for (auto& record : records())
    if (record.message.find(text) != std::string::npos) out.push_back(record);
  return out;
}

}  // namespace ombrix::testing
