#include "sync/commit_group.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "files/file_io.hpp"
#include "files/flush_trust.hpp"
#include "sync/transfers.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

// Up to this many files and folders, syncing each is cheaper than syncing the whole file system
// (which also writes back whatever else is pending on it).
constexpr std::size_t kFewItems = 4;

Status sync_one(files::LocalFs& local, const fs::path& path, bool folder) {
  Result<files::LocalFile> opened =
      local.open(path, O_RDONLY | (folder ? O_DIRECTORY : O_NOFOLLOW));
  // A folder removed later in the group has nothing left to sync: its removal is an entry of
  // its parent, which was touched too.
  if (!opened && folder && opened.error().error_number() == ENOENT) return ok();
  if (!opened) return opened.error();
  return local.flush(*opened, folder ? files::FlushKind::Full : files::FlushKind::Data);
}

}  // namespace

Status make_durable(const DurableRequest& request, files::LocalFs& local) {
  const auto each = [&](const auto& items, bool folders) -> Status {
    for (const fs::path& item : items) OMBRIX_TRY(sync_one(local, item, folders));
    return ok();
  };
  // syncfs is worth it only for many items, and sound only where it reaches the disk (not on
  // FUSE or a network file system, where each file is flushed itself).
  if (request.files.size() + request.folders.size() <= kFewItems ||
      !files::syncfs_covers_files_at(request.root, local)) {
    OMBRIX_TRY(each(request.files, false));
    return each(request.folders, true);
  }
  Result<files::LocalFile> opened = local.open(request.root, O_RDONLY | O_DIRECTORY);
  if (!opened) return opened.error();
  Result<struct stat> root = local.stat(*opened);
  if (!root) return root.error();
  OMBRIX_TRY(local.flush_file_system(*opened));
  opened->fd.reset();
  // syncfs reaches the root's file system only: an item on another one (a disk mounted inside
  // the sync root) is flushed itself.
  const auto elsewhere = [&](const fs::path& item) {
    Result<std::optional<struct stat>> info = local.lstat(item);
    return info && *info && (*info)->st_dev != root->st_dev;
  };
  for (const fs::path& file : request.files) {
    if (elsewhere(file)) OMBRIX_TRY(sync_one(local, file, false));
  }
  for (const fs::path& folder : request.folders) {
    if (elsewhere(folder)) OMBRIX_TRY(sync_one(local, folder, true));
  }
  return ok();
}

CommitGroup::CommitGroup(state::StateDb state, fs::path root, MakeDurable durable,
                         OwnWrites* own_writes, files::LocalFs* fs)
    : state_(std::move(state)),
      root_(std::move(root)),
      durable_(std::move(durable)),
      own_writes_(own_writes),
      fs_(fs != nullptr ? *fs : files::posix_fs()) {
  if (!durable_) {
    durable_ = [&local = fs_](const DurableRequest& request) {
      return make_durable(request, local);
    };
  }
}

CommitGroup::~CommitGroup() {
  if (committing_) {
    committed_.wait();
    conclude(*committing_, false);
  }
  conclude(filling_, false);
}

void CommitGroup::put(state::BaseEntry base) {
  filling_.changes.push_back(
      {state::BaseChange{state::BaseChange::Kind::Put, std::move(base)}, {}});
}

void CommitGroup::put_folder(const std::string& path) {
  state::BaseEntry folder;
  folder.path = path;
  folder.is_dir = true;
  put(std::move(folder));
}

void CommitGroup::forget(const std::string& path) {
  state::BaseEntry entry;
  entry.path = path;
  filling_.changes.push_back(
      {state::BaseChange{state::BaseChange::Kind::Forget, std::move(entry)}, {}});
}

void CommitGroup::touched(const fs::path& folder) {
  // Folders are made parents first and files deleted in path order: the same parent comes in
  // runs.
  std::vector<fs::path>& touched = filling_.touched;
  if (touched.empty() || touched.back() != folder) touched.push_back(folder);
}

void CommitGroup::place(PendingDownload download, PlacementDone done) {
  filling_.changes.push_back({state::BaseChange{}, filling_.downloads.size()});
  filling_.downloads.push_back({std::move(download), std::move(done), std::nullopt});
}

void CommitGroup::finished_action() {
  if (!opened_) opened_ = Clock::now();
  ++actions_;
}

bool CommitGroup::due() const {
  return actions_ >= kGroupActions || (opened_ && Clock::now() - *opened_ >= kGroupTime);
}

std::optional<CommitGroup::Clock::time_point> CommitGroup::due_at() const {
  if (!opened_) return std::nullopt;
  return *opened_ + kGroupTime;
}

CommitGroup::Batch CommitGroup::take() {
  actions_ = 0;
  opened_.reset();
  return std::exchange(filling_, {});
}

Status CommitGroup::place_all(Batch& batch, std::vector<fs::path>& folders) const {
  for (Download& download : batch.downloads) {
    PendingDownload& pending = download.pending;
    if (!still_as_scanned(pending.target, pending.seen, fs_)) {
      log::info(log::kSync,
                "{} : modifié localement pendant la passe — repris à la prochaine passe",
                pending.entry.path);
      (void)fs_.remove(pending.part);
      download.outcome = Placement::LocalChanged;
      continue;
    }
    if (own_writes_ != nullptr) own_writes_->expect(pending.target);
    if (Status renamed = fs_.rename(pending.part, pending.target); !renamed) {
      if (own_writes_ != nullptr) own_writes_->record(pending.target);
      (void)fs_.remove(pending.part);
      download.outcome = renamed.error();
      continue;
    }
    download.outcome = Placement::Placed;
    if (own_writes_ != nullptr) own_writes_->record(pending.target);
    folders.push_back(pending.target.parent_path());
  }
  return ok();
}

Status CommitGroup::write(Batch& batch) const {
  DurableRequest request{root_, {}, {}};
  for (const Download& download : batch.downloads) request.files.push_back(download.pending.part);
  if (!request.files.empty()) OMBRIX_TRY(durable_(request));

  std::vector<fs::path> folders = std::move(batch.touched);
  OMBRIX_TRY(place_all(batch, folders));
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  if (!folders.empty()) OMBRIX_TRY(durable_(DurableRequest{root_, {}, std::move(folders)}));

  std::vector<state::BaseChange> writes;
  writes.reserve(batch.changes.size());
  for (Change& change : batch.changes) {
    if (!change.download) {
      writes.push_back(std::move(change.base));
      continue;
    }
    const Download& download = batch.downloads[*change.download];
    if (!*download.outcome || **download.outcome != Placement::Placed) continue;
    // The local values are those of the file now in place when it is still the part file as
    // written (same inode, size and time); written to since, it gets none, and the next pass
    // looks at it again.
    std::optional<LocalEntry> local;
    if (Result<std::optional<struct stat>> placed = fs_.lstat(download.pending.target);
        placed && *placed) {
      local = base_values_of(**placed);
    }
    const std::optional<LocalEntry>& written = download.pending.written;
    if (!local || !written || local->inode != written->inode || local->size != written->size ||
        local->mtime_ns != written->mtime_ns) {
      local.reset();
    }
    writes.push_back({state::BaseChange::Kind::Put,
                      agreed_base(download.pending.entry.path, download.pending.entry, local)});
  }
  return state_.apply(writes);
}

void CommitGroup::conclude(Batch& batch, bool committed) const {
  for (Download& download : batch.downloads) {
    if (!download.outcome) {
      (void)fs_.remove(download.pending.part);
    } else if (committed && download.done) {
      download.done(std::move(*download.outcome));
    }
  }
  batch.downloads.clear();
}

Status CommitGroup::wait() {
  if (!committing_) return ok();
  Status written = committed_.get();
  const std::unique_ptr<Batch> batch = std::move(committing_);
  conclude(*batch, bool(written));
  return written;
}

Status CommitGroup::commit() {
  Status waited = wait();
  Batch batch = take();
  Status written = write(batch);
  conclude(batch, bool(written));
  if (!waited) return waited;
  return written;
}

Status CommitGroup::commit_in_background() {
  OMBRIX_TRY(wait());
  auto batch = std::make_unique<Batch>(take());
  try {
    committed_ =
        std::async(std::launch::async, [this, batch = batch.get()] { return write(*batch); });
  } catch (const std::system_error&) {
    // No thread to be had: commit here and now.
    Status written = write(*batch);
    conclude(*batch, bool(written));
    return written;
  }
  committing_ = std::move(batch);
  return ok();
}

}  // namespace ombrix::sync
