// Which drive hosts declined to list a whole zone in one answer (PROPFIND "Depth: infinity"):
// the walk of such a host lists folder by folder without asking again. Kept for the life of the
// process (a server's configuration may change; a restart asks again). One record per process
// (process_depth_memo()), shared by every walk; tests make their own. Safe from any thread: a
// lock held only to read or store, never during a request.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace ombrix::sync {

class DepthMemo {
 public:
  // True once remember_declined(host) was called.
  bool declined(const std::string& host) const;
  void remember_declined(const std::string& host);

 private:
  mutable std::mutex mutex_;  // guards declined_
  std::set<std::string> declined_;
};

// The process's record.
DepthMemo& process_depth_memo();

}  // namespace ombrix::sync
