/*
 * Reads and inserts each hold the mutex for one set operation only.
 */
#include "sync/depth_memo.hpp"

namespace ombrix::sync {

bool DepthMemo::declined(const std::string& host) const {
  std::scoped_lock lock(mutex_);
  return declined_.count(host) != 0;
}

void DepthMemo::remember_declined(const std::string& host) {
  std::scoped_lock lock(mutex_);
  declined_.insert(host);
}

DepthMemo& process_depth_memo() {
  // Function-local static: built once, on first call, even across threads.
  static DepthMemo memo;
  return memo;
}

}  // namespace ombrix::sync
