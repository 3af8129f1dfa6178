// Downloads started while the walk goes on. Owned by one pass, on a first pass only (no base
// recorded anywhere: no drive file can then turn into a move, and no folder into a deletion).
// The walk offers each file it lists; one that the plan is bound to download (nothing at its
// local path, no symbolic link or file above it, not below a fenced or excluded folder, small
// enough, listed with a settled version) is fetched as the plan's download would fetch it: into
// the part file beside its target, never onto the target. The missing folders above it are made
// then, and remembered.
//
// Once the walk is over, finish() drops what is still queued and waits for the fetches under
// way, before the local scan looks: the scan then finds the prefetch's part files and folders as
// they will stay. The plan's download of such a file takes what the fetch gave (take) only when
// it decides that path at the same version: the part file, or the fetch's failure, which is then
// the download's (as if it had been sent then). Every part file not taken is removed by
// discard(), which the pass calls whatever ends it (stop, error, plan decided otherwise), after
// the pass's last commit.
//
// Threads: offer() from the walk's threads; the fetches run on the prefetch's own workers (as
// many as the pass's transfers); every other call from the pass's thread, after finish(). No lock
// is held during a request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "files/local_fs.hpp"
#include "runtime/worker_pool.hpp"
#include "sync/commit_group.hpp"
#include "webdav/client.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

// Larger files wait for the plan: their time goes to bandwidth rather than round trips, and a
// wasted download of one costs too much.
inline constexpr std::uint64_t kPrefetchMaxBytes = 256 << 10;
// Each file fetched is held (its listing entry and part file) until the plan takes it: beyond this
// many the rest wait for the plan, so that a first pass over a large tree on a fast link does
// not hold most of the tree twice in memory.
inline constexpr std::size_t kPrefetchMostFiles = 1024;

struct PrefetchOptions {
  std::filesystem::path root;
  std::string zone;
  std::size_t width = 1;  // fetches at once
  std::uint64_t max_bytes = kPrefetchMaxBytes;
  std::size_t most_files = kPrefetchMostFiles;  // fetches started in all
  std::stop_token stop = {};
  std::vector<std::filesystem::path> fenced = {};  // local folders never written into
  std::vector<std::string> excluded = {};          // drive folders left out by the user
};

class Prefetch {
 public:
  Prefetch(const webdav::WebDavClient& client, files::LocalFs& fs, PrefetchOptions options);
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // A file the walk listed; started when it qualifies (see above). Safe from any thread.
  void offer(const webdav::RemoteEntry& entry);
  // No more offers: what is queued is dropped, the fetches under way are waited for.
  void finish();
  // After finish(): true for a part file of this prefetch (the scan must leave it).
  bool owns_part(const std::filesystem::path& part) const;
  // After finish(): true for a folder (drive path) that a prefetch made locally.
  bool made_folder(std::string_view key) const;
  // What a download gives (fetch_download in sync/transfers.hpp).
  using Outcome = Result<std::optional<PendingDownload>>;
  // After finish(): what the fetch of `key` gave when it fetched the version `entry` (same size,
  // time and entity tag), taken out of the prefetch; nothing otherwise.
  std::optional<Outcome> take(const std::string& key, const webdav::RemoteEntry& entry);
  // finish(), then removes every part file not taken and, unless `keep_folders` (the pass went on
  // to record them), the folders it made that are still empty, deepest first.
  void discard(bool keep_folders);
  // How many files were fetched (taken or not).
  std::size_t fetched() const;

 private:
  bool qualifies(const webdav::RemoteEntry& entry, std::filesystem::path& target) const;
  // Makes the missing folders above `key` (from the zone down), remembering those it made.
  // False when something else is in the way or a folder cannot be made.
  bool make_folders(const std::string& key);
  void fetch(const webdav::RemoteEntry& entry, const std::filesystem::path& target);

  const webdav::WebDavClient& client_;
  files::LocalFs& fs_;
  const PrefetchOptions options_;
  std::unique_ptr<runtime::WorkerPool> workers_;  // none once finished

  mutable std::mutex mutex_;  // guards everything below
  bool closed_ = false;
  std::set<std::string> offered_;  // keys offered once (a path listed twice is one)
  struct Fetched {
    webdav::RemoteEntry entry;
    Outcome outcome;
  };
  std::map<std::string, Fetched, std::less<>> done_;  // fetched (or failed), not taken
  std::set<std::filesystem::path> parts_;             // the part files of done_
  std::set<std::string, std::less<>> made_folders_;   // drive paths of folders made
  std::set<std::string, std::less<>> ready_folders_;  // folders known to be there
  std::size_t fetched_ = 0;
  std::size_t started_ = 0;  // fetches handed to the workers
};

}  // namespace ombrix::sync
