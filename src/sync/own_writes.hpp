// The local changes a sync pass made itself, so that the watcher does not take them for the
// user's and schedule another pass. The pass records each path it wrote, renamed, created or
// removed as it left it; the watcher asks, for each event, whether the path is still exactly
// that. The watcher may see an event before the pass has recorded the change that caused it, so
// the pass announces each change (expect) before it makes it and records the result after.
// Shared by the application (one for its life), the passes and the watcher's thread; every
// operation takes the one mutex briefly and looks at the file system outside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "files/local_fs.hpp"

namespace ombrix::sync {

// How long a recorded write answers for its events. Events come within moments of the change;
// one that comes later counts as the user's (one more pass, which finds nothing to do). The limit
// keeps the record small during a pass that writes many files.
inline constexpr std::chrono::seconds kOwnWriteMemory{10};

class OwnWrites {
 public:
  using Clock = std::chrono::steady_clock;

  // Looks at the paths through `fs` (which must outlive this).
  explicit OwnWrites(files::LocalFs& fs = files::posix_fs()) : fs_(fs) {}

  // The pass is about to change the path: until record(), every event of the path is its own.
  void expect(const std::filesystem::path& path);
  // Records what the path is now (examined without following a link): a file of this size,
  // time and inode, a folder of this inode, or nothing.
  void record(const std::filesystem::path& path);
  // True when the path was recorded less than kOwnWriteMemory ago and is still what was
  // recorded: the event is the pass's own. Anything else (an edit, a new file, a path never
  // recorded) is a change.
  bool is_own(const std::filesystem::path& path);

 private:
  // What lstat shows of a path, for comparison.
  struct Look {
    bool exists = false;
    bool is_dir = false;
    ino_t inode = 0;
    dev_t device = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Look&) const = default;
  };
  struct Entry {
    bool pending = false;  // between expect() and record()
    Look look;
    Clock::time_point at;
  };
  // What `fs_` shows of the path; a look that fails shows nothing there.
  Look look_at(const std::filesystem::path& path) const;
  // Forgets the entries older than kOwnWriteMemory. Called with mutex_ held.
  void prune(Clock::time_point now);

  files::LocalFs& fs_;
  std::mutex mutex_;  // guards entries_ and order_
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;  // by time recorded
};

}  // namespace ombrix::sync
