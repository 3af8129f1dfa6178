#include "sync/remote_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "sync/policy.hpp"
#include "webdav/http_client.hpp"

namespace ombrix::sync {
namespace {

// The shared state of one walk. Listings run outside the lock; only taking a folder from the
// queue and merging an answer into the result happen under it, so a slow answer never holds up
// the others.
class Walker {
 public:
  Walker(const webdav::WebDavClient& client, const std::string& zone, const WalkOptions& options)
      : client_(client), zone_(zone), options_(options) {
    pending_.push_back(zone);
    queued_.insert(zone);
  }

  // Takes folders and lists them until nothing is left or the walk failed. Run by every thread
  // of the walk, the caller's included.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return failure_ || !pending_.empty() || in_flight_ == 0; });
      if (failure_ || pending_.empty()) break;  // in_flight_ == 0 here: the walk is complete
      // Last queued, first listed: the queue stays as small as the tree is deep.
      std::string folder = std::move(pending_.back());
      pending_.pop_back();
      ++in_flight_;
      lock.unlock();
      Result<std::vector<webdav::RemoteEntry>> children = list(folder);
      lock.lock();
      --in_flight_;
      if (!failure_) {
        try {
          take(folder, std::move(children));
        } catch (...) {
          failure_ = out_of_memory();
        }
      }
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  Result<RemoteWalk> result() && {
    if (failure_) return *std::move(failure_);
    std::sort(result_.unlisted.begin(), result_.unlisted.end(),
              [](const UnlistedFolder& a, const UnlistedFolder& b) { return a.folder < b.folder; });
    RemoteTable& entries = result_.entries;
    entries.sort();
    // Two spellings of one item ("/Zone//a.txt" beside "/Zone/a.txt") are one entry: the listing
    // normalised both to the same path, and requests are only ever built from it. Two different
    // items under one path are a listing that cannot be trusted.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].path() != entries[i - 1].path()) continue;
      if (RemoteTable::entry_of(entries[i]) != RemoteTable::entry_of(entries[i - 1])) {
        return AppError::protocol(
            fmt::format("liste non fiable : {} apparaît deux fois avec des valeurs différentes",
                        entries[i].path()));
      }
    }
    entries.drop_repeated_paths();
    return std::move(result_);
  }

 private:
  static AppError out_of_memory() {
    return AppError::other("mémoire insuffisante pour la liste du coffre");
  }

  Result<std::vector<webdav::RemoteEntry>> list(const std::string& folder) const noexcept {
    if (options_.stop.stop_requested()) return webdav::interrupted_error();
    try {
      return client_.propfind(folder, 1);
    } catch (...) {
      return out_of_memory();
    }
  }

  // Called with the lock held.
  void take(const std::string& folder, Result<std::vector<webdav::RemoteEntry>> children) {
    if (options_.stop.stop_requested()) {
      failure_ = webdav::interrupted_error();
      return;
    }
    if (!children) {
      AppError error = std::move(children).error();
      const bool fatal = folder == zone_ || error.kind() == ErrorKind::Protocol ||
                         (options_.ends_walk && options_.ends_walk(error));
      if (fatal) {
        failure_ = std::move(error);
      } else {
        result_.unlisted.push_back({folder, std::move(error)});
      }
      return;
    }
    for (const webdav::RemoteEntry& child : *children) {
      if (is_ignored(child.name)) continue;
      result_.entries.add(child);
      // A folder is queued when it is first seen, so each is listed once; the zone was queued
      // first of all (a server that lists it below itself cannot make the walk endless).
      if (child.is_dir && !is_excluded(child.path) && queued_.insert(child.path).second)
        pending_.push_back(child.path);
    }
  }

  bool is_excluded(const std::string& path) const {
    return std::find(options_.excluded.begin(), options_.excluded.end(), path) !=
           options_.excluded.end();
  }

  const webdav::WebDavClient& client_;
  const std::string& zone_;
  const WalkOptions& options_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<std::string> pending_;        // folders queued, not yet taken
  std::unordered_set<std::string> queued_;  // every folder ever queued
  std::size_t in_flight_ = 0;               // folders taken whose answer is not merged yet
  std::optional<AppError> failure_;
  RemoteWalk result_;
};

}  // namespace

Result<RemoteWalk> walk_remote(const webdav::WebDavClient& client, const std::string& zone,
                               const WalkOptions& options) {
  Walker walker(client, zone, options);
  {
    // The caller's thread works too; the helpers join before the result is read.
    std::vector<std::jthread> helpers;
    const std::size_t connections = std::max<std::size_t>(options.connections, 1);
    for (std::size_t i = 1; i < connections; ++i) {
      helpers.emplace_back([&walker] { walker.work(); });
    }
    walker.work();
  }
  return std::move(walker).result();
}

}  // namespace ombrix::sync
