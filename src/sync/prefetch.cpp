#include "sync/prefetch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "sync/drive_settle.hpp"
#include "sync/events.hpp"
#include "sync/local_tree.hpp"
#include "sync/path_table.hpp"
#include "sync/policy.hpp"
#include "sync/transfers.hpp"
#include "text/utf8.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

// Compared as text, component by component: both come from the same root.
bool path_at_or_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool same_version(const webdav::RemoteEntry& a, const webdav::RemoteEntry& b) {
  return a.path == b.path && a.is_dir == b.is_dir && a.size == b.size &&
         a.last_modified == b.last_modified && a.etag == b.etag;
}

}  // namespace

Prefetch::Prefetch(const webdav::WebDavClient& client, files::LocalFs& fs, PrefetchOptions options)
    : client_(client),
      fs_(fs),
      options_(std::move(options)),
      workers_(std::make_unique<runtime::WorkerPool>("prefetch",
                                                     std::max<std::size_t>(options_.width, 1))) {}

Prefetch::~Prefetch() { discard(true); }

bool Prefetch::qualifies(const webdav::RemoteEntry& entry, fs::path& target) const {
  if (entry.is_dir || !entry.size || *entry.size > options_.max_bytes) return false;
  // Another write in the same second would list the same: the plan leaves it for the next pass.
  if (drive_version_unsettled(entry)) return false;
  if (is_ignored(entry.name) || !text::is_valid_utf8(entry.path)) return false;
  for (const std::string& folder : options_.excluded) {
    if (at_or_below(entry.path, folder)) return false;
  }
  Result<fs::path> local = local_path_of(options_.root, options_.zone, entry.path);
  if (!local) return false;
  for (const fs::path& fenced : options_.fenced) {
    if (path_at_or_below(*local, fenced)) return false;
  }
  // Anything at the path (a file, a folder, a link) makes the plan decide something else than a
  // plain download; a path that cannot be looked at is left to the plan too.
  Result<std::optional<struct stat>> there = fs_.lstat(*local);
  if (!there || *there) return false;
  target = *std::move(local);
  return true;
}

void Prefetch::offer(const webdav::RemoteEntry& entry) {
  if (options_.stop.stop_requested()) return;
  fs::path target;
  {
    std::scoped_lock lock(mutex_);
    if (closed_ || started_ >= options_.most_files || !offered_.insert(entry.path).second) return;
  }
  if (!qualifies(entry, target)) return;
  std::scoped_lock lock(mutex_);
  if (closed_ || started_ >= options_.most_files) return;
  ++started_;
  workers_->submit([this, entry, target = std::move(target)] { fetch(entry, target); });
}

bool Prefetch::make_folders(const std::string& key) {
  std::string_view zone = options_.zone;
  if (!zone.empty() && zone.back() == '/') zone.remove_suffix(1);
  for (std::size_t slash = key.find('/', zone.size() + 1); slash != std::string::npos;
       slash = key.find('/', slash + 1)) {
    const std::string folder = key.substr(0, slash);
    if (ready_folders_.contains(folder)) continue;
    Result<fs::path> path = local_path_of(options_.root, options_.zone, folder);
    if (!path) return false;
    Result<FolderResult> made = ensure_folder(options_.root, *path, fs_);
    if (!made || *made == FolderResult::Blocked) return false;
    if (*made == FolderResult::Created) made_folders_.insert(folder);
    ready_folders_.insert(folder);
  }
  return true;
}

void Prefetch::fetch(const webdav::RemoteEntry& entry, const fs::path& target) {
  {
    std::scoped_lock lock(mutex_);
    if (closed_ || options_.stop.stop_requested()) return;
    // Only local folders are made here, no request is sent.
    if (!make_folders(entry.path)) return;
  }
  NullSink quiet;  // the pass counts the bytes when its plan takes the file
  Outcome fetched = fetch_download(client_, quiet, options_.root, entry, target, std::nullopt, fs_);
  if (!fetched) {
    log::info(log::kSync, "{} : échec du téléchargement anticipé ({})", entry.path,
              fetched.error().message());
  }
  std::scoped_lock lock(mutex_);
  if (fetched && *fetched) {
    parts_.insert((*fetched)->part);
    ++fetched_;
  }
  done_.emplace(entry.path, Fetched{entry, std::move(fetched)});
}

void Prefetch::finish() {
  std::unique_ptr<runtime::WorkerPool> workers;
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
    workers = std::move(workers_);
  }
  // Drops the queued fetches (each also finds closed_) and joins after those under way.
  if (workers) workers->stop();
}

bool Prefetch::owns_part(const fs::path& part) const {
  std::scoped_lock lock(mutex_);
  return parts_.contains(part);
}

bool Prefetch::made_folder(std::string_view key) const {
  std::scoped_lock lock(mutex_);
  return made_folders_.contains(key);
}

std::optional<Prefetch::Outcome> Prefetch::take(const std::string& key,
                                                const webdav::RemoteEntry& entry) {
  std::scoped_lock lock(mutex_);
  auto found = done_.find(key);
  if (found == done_.end() || !same_version(found->second.entry, entry)) return std::nullopt;
  Outcome outcome = std::move(found->second.outcome);
  done_.erase(found);
  if (outcome && *outcome) parts_.erase((*outcome)->part);
  return outcome;
}

void Prefetch::discard(bool keep_folders) {
  finish();
  std::scoped_lock lock(mutex_);
  for (const fs::path& part : parts_) (void)fs_.remove(part);
  parts_.clear();
  done_.clear();
  if (keep_folders) return;
  // Deepest first: a folder made above another is empty only once that one is gone.
  for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
    Result<fs::path> path = local_path_of(options_.root, options_.zone, *it);
    if (path) (void)fs_.remove_folder(*path);  // fails, as it should, when not empty
  }
  made_folders_.clear();
}

std::size_t Prefetch::fetched() const {
  std::scoped_lock lock(mutex_);
  return fetched_;
}

}  // namespace ombrix::sync
