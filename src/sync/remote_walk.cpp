#include "sync/remote_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "sync/policy.hpp"
#include "sync/precondition_probe.hpp"
#include "webdav/http_client.hpp"

namespace ombrix::sync {
namespace {

AppError out_of_memory() { return AppError::other("mémoire insuffisante pour la liste du coffre"); }

// Sorts a walk's table and keeps each path once. Two spellings of one item ("/Zone//a.txt"
// beside "/Zone/a.txt") are one entry: the listing normalised both to the same path, and requests
// are only ever built from it. Two different items under one path are a listing that cannot be
// trusted.
Status settle_table(RemoteTable& entries) {
  entries.sort();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].path() != entries[i - 1].path()) continue;
    if (RemoteTable::entry_of(entries[i]) != RemoteTable::entry_of(entries[i - 1])) {
      return AppError::protocol(
          fmt::format("liste non fiable : {} apparaît deux fois avec des valeurs différentes",
                      entries[i].path()));
    }
  }
  entries.drop_repeated_paths();
  return ok();
}

bool contains(const std::vector<std::string>& paths, std::string_view path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// The folder holding a drive path ("/" for a top-level item).
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string_view("/")
                                                       : path.substr(0, slash);
}

// True when the path lies strictly below the folder.
bool strictly_below(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// The zone listed by one "Depth: infinity" answer. Entries are filtered as they arrive, the way
// the folder-by-folder walk filters them: an ignored name is dropped, and what lies below an
// excluded folder, or below a folder with an ignored name already seen, is never stored. Once the
// answer is whole, result() keeps only the entries whose every folder above them (up to the
// zone) is in the answer and would have been entered: the same set as the folder-by-folder walk,
// whatever the order of the answer.
class WholeTreeWalk {
 public:
  WholeTreeWalk(const std::string& zone, const WalkOptions& options)
      : zone_(zone), options_(options) {}

  // The client's sink: called for each entry below the zone, in the order of the answer.
  Status take(webdav::RemoteEntry&& entry) noexcept {
    if (options_.stop.stop_requested()) return webdav::interrupted_error();
    if (!strictly_below(entry.path, zone_)) {
      return AppError::protocol(
          fmt::format("liste non fiable : {} n'est pas dans {}", entry.path, zone_));
    }
    try {
      if (parent_of(entry.path) == zone_) {
        ++children_;
        if (entry.is_dir) ++child_folders_;
      } else {
        ++deeper_;
      }
      if (is_ignored(entry.name)) {
        if (entry.is_dir) ignored_folders_.insert(entry.path);
        return ok();
      }
      if (left_out_above(entry.path)) return ok();
      entries_.add(entry);
      return ok();
    } catch (...) {
      return out_of_memory();
    }
  }

  // False when the answer could be a shallower listing taken for the whole tree: folders below
  // the zone but nothing below any of them, or nothing below the zone at all.
  bool deep_enough() const { return deeper_ > 0 || (children_ > 0 && child_folders_ == 0); }

  Result<RemoteWalk> result() && {
    try {
      OMBRIX_TRY(settle_table(entries_));
      // Parents sort before their children: whether a folder is entered is known before any
      // item below it is looked at.
      std::unordered_map<std::string_view, bool> entered;
      std::vector<bool> keep(entries_.size(), false);
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        const RemoteTable::Item& item = entries_[i];
        const std::string_view parent = parent_of(item.path());
        bool kept = parent == zone_;
        if (!kept) {
          const auto found = entered.find(parent);
          kept = found != entered.end() && found->second;
        }
        keep[i] = kept;
        if (item.value.is_dir)
          entered[item.path()] = kept && !contains(options_.excluded, item.path());
      }
      entries_.keep_marked(keep);
    } catch (...) {
      return out_of_memory();
    }
    RemoteWalk walk;
    walk.entries = std::move(entries_);
    walk.whole_tree = true;
    walk.requests = 1;
    return walk;
  }

 private:
  // True when a folder between the zone and the path is excluded, or was seen with an ignored
  // name.
  bool left_out_above(std::string_view path) const {
    if (options_.excluded.empty() && ignored_folders_.empty()) return false;
    const std::size_t from = zone_ == "/" ? 1 : zone_.size() + 1;
    for (std::size_t slash = path.find('/', from); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      const std::string_view folder = path.substr(0, slash);
      if (contains(options_.excluded, folder) || ignored_folders_.count(std::string(folder)) != 0)
        return true;
    }
    return false;
  }

  const std::string& zone_;
  const WalkOptions& options_;
  RemoteTable entries_;
  std::unordered_set<std::string> ignored_folders_;
  // Entries of the answer below the zone, before any filtering: directly in it, the folders
  // among them, and deeper ones.
  std::size_t children_ = 0;
  std::size_t child_folders_ = 0;
  std::size_t deeper_ = 0;
};

// The zone in one answer; none when the folder-by-folder walk must list it, `declined` telling
// whether the drive declined (rather than failed for another reason, or gave an answer that
// could be a shallower one). Each such case is logged.
std::optional<RemoteWalk> list_whole_tree(const webdav::WebDavClient& client,
                                          const std::string& zone, const WalkOptions& options,
                                          bool& declined) {
  declined = false;
  WholeTreeWalk whole(zone, options);
  const webdav::TreeListing listing = client.propfind_tree(
      zone, [&whole](webdav::RemoteEntry&& entry) { return whole.take(std::move(entry)); });
  if (listing.outcome != webdav::TreeListing::Outcome::Listed) {
    declined = listing.outcome == webdav::TreeListing::Outcome::Declined;
    const std::string why = listing.error ? listing.error->message() : std::string("?");
    log::write(declined ? log::Level::Info : log::Level::Debug, log::kSync,
               fmt::format("{} : liste complète (Depth: infinity) non retenue ({}) — liste "
                           "dossier par dossier",
                           zone, why));
    return std::nullopt;
  }
  if (!whole.deep_enough()) {
    log::debug(log::kSync,
               "{} : la liste complète ne descend pas sous le premier niveau — vérifiée dossier "
               "par dossier",
               zone);
    return std::nullopt;
  }
  Result<RemoteWalk> walk = std::move(whole).result();
  if (!walk) {
    declined = walk.error().kind() == ErrorKind::Protocol;
    log::info(log::kSync,
              "{} : liste complète (Depth: infinity) non retenue ({}) — liste dossier "
              "par dossier",
              zone, walk.error().message());
    return std::nullopt;
  }
  return *std::move(walk);
}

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
    OMBRIX_TRY(settle_table(result_.entries));
    return std::move(result_);
  }

 private:
  Result<std::vector<webdav::RemoteEntry>> list(const std::string& folder) noexcept {
    if (options_.stop.stop_requested()) return webdav::interrupted_error();
    try {
      {
        std::scoped_lock lock(mutex_);
        ++result_.requests;
      }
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
      if (options_.on_listed) options_.on_listed(child);
      // A folder is queued when it is first seen, so each is listed once; the zone was queued
      // first of all (a server that lists it below itself cannot make the walk endless).
      if (child.is_dir && !is_excluded(child.path) && queued_.insert(child.path).second)
        pending_.push_back(child.path);
    }
  }

  bool is_excluded(const std::string& path) const { return contains(options_.excluded, path); }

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

Result<RemoteWalk> walk_by_folders(const webdav::WebDavClient& client, const std::string& zone,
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

}  // namespace

Result<RemoteWalk> walk_remote(const webdav::WebDavClient& client, const std::string& zone,
                               const WalkOptions& options) {
  DepthMemo& memo = options.depth_memo != nullptr ? *options.depth_memo : process_depth_memo();
  const std::string host = options.depth_infinity ? drive_host_of(client.base_url()) : "";
  bool declined = false;
  std::size_t requests = 0;
  if (options.depth_infinity && !memo.declined(host)) {
    std::optional<RemoteWalk> whole = list_whole_tree(client, zone, options, declined);
    if (whole) return *std::move(whole);
    if (options.stop.stop_requested()) return webdav::interrupted_error();
    requests = 1;
  }
  Result<RemoteWalk> walk = walk_by_folders(client, zone, options);
  if (!walk) return walk;
  walk->requests += requests;
  // Kept only once the folders could be listed: a refusal that the depth-1 listings meet too
  // (a zone the account may not read) says nothing about the depth.
  if (declined) {
    memo.remember_declined(host);
    log::info(log::kSync,
              "{} : ce drive ne liste pas une zone entière d'un bloc — listes dossier par dossier "
              "jusqu'au prochain démarrage",
              host);
  }
  return walk;
}

}  // namespace ombrix::sync
