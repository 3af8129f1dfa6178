// Thins out a stream of progress records: for each key at most one record per interval goes out,
// the first one and the final one always. EventSyncSink keys transfers by file, PassProgress has
// one key for its pass. Safe from any thread: admit() takes the coalescer's own lock briefly.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ombrix::sync {

// At most ten progress records a second per file, and ten pass records a second.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class Coalescer {
 public:
  // `clock`: none means std::chrono::steady_clock.
  explicit Coalescer(std::chrono::milliseconds interval = kProgressInterval, SteadyClock clock = {})
      : interval_(interval), clock_(std::move(clock)) {}

  // Whether a record for `key` goes out now: the key's first record, a record at least one
  // interval after the last one let through, and a final record (which also forgets the key, so
  // that the next record under it counts as a first one).
  bool admit(const std::string& key, bool final);

 private:
  const std::chrono::milliseconds interval_;
  const SteadyClock clock_;
  std::mutex mutex_;  // guards last_sent_
  std::map<std::string, std::chrono::steady_clock::time_point> last_sent_;
};

}  // namespace ombrix::sync
