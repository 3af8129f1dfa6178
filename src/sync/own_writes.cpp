/*
 * Remembers the paths a sync pass changed, so the watcher can tell those events from the user's.
 * expect() marks a path pending; record() stores what lstat shows of it; is_own() answers true for
 * a pending path, or when a fresh look still equals the stored one. Entries are keyed by native
 * path, with a time-ordered deque for pruning. Each call prunes under the mutex and looks at the
 * disk outside it.
 */
#include "sync/own_writes.hpp"

#include <sys/stat.h>

namespace ombrix::sync {

OwnWrites::Look OwnWrites::look_at(const std::filesystem::path& path) const {
  Look look;
  const Result<std::optional<struct stat>> looked = fs_.lstat(path);
  // A failed or empty lstat leaves every field at its default, so a removed path matches a
  // recorded removal.
  if (!looked || !*looked) return look;
  const struct stat& info = **looked;
  look.exists = true;
  look.is_dir = S_ISDIR(info.st_mode);
  look.inode = info.st_ino;
  look.device = info.st_dev;
  // A folder's own times and size change with every name added inside it: only its identity
  // counts.
  if (!look.is_dir) {
    look.size = info.st_size;
    look.mtime_ns =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  }
  return look;
}

void OwnWrites::expect(const std::filesystem::path& path) {
  const Clock::time_point now = Clock::now();
  std::scoped_lock lock(mutex_);
  prune(now);
  entries_[path.native()] = Entry{true, {}, now};
  order_.emplace_back(now, path.native());
}

void OwnWrites::record(const std::filesystem::path& path) {
  const Look look = look_at(path);
  const Clock::time_point now = Clock::now();
  std::scoped_lock lock(mutex_);
  prune(now);
  entries_[path.native()] = Entry{false, look, now};
  order_.emplace_back(now, path.native());
}

bool OwnWrites::is_own(const std::filesystem::path& path) {
  {
    std::scoped_lock lock(mutex_);
    prune(Clock::now());
    auto it = entries_.find(path.native());
    if (it == entries_.end()) return false;
    if (it->second.pending) return true;
  }
  // The disk is looked at with the lock released, so the entry is found again afterwards: expect()
  // or record() may have replaced it meanwhile.
  const Look now = look_at(path);
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(path.native());
  return it != entries_.end() && (it->second.pending || it->second.look == now);
}

void OwnWrites::prune(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().first >= kOwnWriteMemory) {
    auto it = entries_.find(order_.front().second);
    // Recorded again since: the newer record stays.
    if (it != entries_.end() && it->second.at == order_.front().first) entries_.erase(it);
    order_.pop_front();
  }
}

}  // namespace ombrix::sync
