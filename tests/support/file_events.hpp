// Records file-watcher events as they arrive, so a test can wait (with a deadline) for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/file_watcher.hpp"

namespace ombrix::testing {

class FileEventLog {
 public:
  // A handler that records every event it is given.
  platform::FileEventHandler handler() {
    return [this](const platform::FileEvent& event) { record(event); };
  }
  void record(const platform::FileEvent& event) {
    std::scoped_lock lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits until an event of that kind for that path was recorded, up to a deadline.
  bool wait_for(platform::FileEvent::Kind kind, const std::filesystem::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& event : events_)
        if (event.kind == kind && event.path == path) return true;
      return false;
    });
  }
  std::vector<platform::FileEvent> events() {
    std::scoped_lock lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;  // guards events_
  std::condition_variable changed_;
  std::vector<platform::FileEvent> events_;
};

}  // namespace ombrix::testing
