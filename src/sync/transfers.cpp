#include "sync/transfers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "files/file_io.hpp"
#include "sync/drive_settle.hpp"
#include "sync/policy.hpp"
#include "text/utf8.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

// A failure on a download's part file, told with the name of the file it is for.
AppError part_failed(const AppError& error) {
  if (error.error_number() == 0) return error;
  const fs::path part(error.local_path());
  std::string shown = part.filename().string();
  if (shown.ends_with(kPartSuffix)) shown.resize(shown.size() - kPartSuffix.size());
  return AppError::local(error.error_number(), error.local_op(), part.string(),
                         text::to_display(shown));
}

// Counts the bytes of one transfer and sends a progress record whenever the whole percentage
// changes (always for the first chunk).
class ProgressReporter {
 public:
  ProgressReporter(SyncSink& sink, std::string name, Direction direction)
      : sink_(sink), name_(std::move(name)), direction_(direction) {}

  void add(std::size_t bytes, std::optional<std::uint64_t> total) {
    done_ += bytes;
    std::uint64_t percent = 0;
    if (total && *total != 0) {
      std::uint64_t scaled = 0;
      if (__builtin_mul_overflow(done_, std::uint64_t{100}, &scaled)) {
        scaled = std::numeric_limits<std::uint64_t>::max();
      }
      percent = scaled / *total;
    }
    if (last_percent_ && *last_percent_ == percent) return;
    last_percent_ = percent;
    sink_.on_progress(Progress{name_, direction_, done_, total});
  }

 private:
  SyncSink& sink_;
  std::string name_;
  Direction direction_;
  std::uint64_t done_ = 0;
  std::optional<std::uint64_t> last_percent_;
};

// The part file of one download, written through `fs`: closed and removed unless it was renamed
// into place.
class PartFile {
 public:
  PartFile(files::LocalFs& fs, fs::path path) : fs_(fs) { file_.path = std::move(path); }
  ~PartFile() {
    file_.fd.reset();
    if (!kept_ && created_) (void)fs_.remove(file_.path);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const fs::path& path() const { return file_.path; }
  bool is_open() const { return file_.fd.valid(); }
  files::LocalFile& file() { return file_; }
  files::LocalFs& fs() { return fs_; }

  // Creates or truncates it. Never through a symbolic link: the name is ours.
  Status create() {
    Result<files::LocalFile> opened =
        fs_.open(file_.path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!opened) return part_failed(opened.error());
    file_ = *std::move(opened);
    created_ = true;
    return ok();
  }

  Status write_all(std::string_view bytes) {
    if (Status wrote = fs_.write(file_, bytes); !wrote) return part_failed(wrote.error());
    written_ += bytes.size();
    start_writeback();
    return ok();
  }

  Result<struct stat> stat() {
    Result<struct stat> info = fs_.stat(file_);
    if (!info) return part_failed(info.error());
    return info;
  }

  // Closes the descriptor; a failure means written data may be lost.
  Status close() {
    if (!file_.fd.valid()) return ok();
    if (Status closed = fs_.close(file_); !closed) return part_failed(closed.error());
    return ok();
  }

  void keep() { kept_ = true; }

 private:
  // A large file's bytes start for the disk as they arrive, so that the group's sync later waits
  // for the last few MiB instead of the whole file (a machine with plenty of memory would
  // otherwise hold all of it back). Only a hint: a failure here is found by that sync.
  void start_writeback() {
    constexpr std::uint64_t kWritebackStep = 8 << 20;
    if (written_ - started_until_ < kWritebackStep) return;
    (void)fs_.start_writeback(file_, started_until_, written_ - started_until_);
    started_until_ = written_;
  }

  files::LocalFs& fs_;
  files::LocalFile file_;
  bool created_ = false;
  bool kept_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t started_until_ = 0;  // bytes handed to the disk's writeback so far
};

std::optional<std::int64_t> signed_size(std::optional<std::uint64_t> size) {
  if (!size) return std::nullopt;
  return static_cast<std::int64_t>(*size);
}

void set_local_values(state::BaseEntry& base, const std::optional<LocalEntry>& local) {
  if (!local) return;
  base.local_size = static_cast<std::int64_t>(local->size);
  base.local_mtime = static_cast<std::int64_t>(local->mtime);
  base.local_mtime_ns = local->mtime_ns;
  base.local_ctime_ns = local->ctime_ns;
  base.local_inode = static_cast<std::int64_t>(local->inode);
}

enum class Fetched { Done, Blocked };

// GET of the entry into the part file, created once the answer's head has come (so that a refused
// GET leaves nothing). Blocked: a file or link holds a folder of the way; nothing was written.
Result<Fetched> fetch_into(const webdav::WebDavClient& client, SyncSink& sink, const fs::path& root,
                           const webdav::RemoteEntry& entry, const fs::path& target,
                           PartFile& part) {
  ProgressReporter progress(sink, entry.name, Direction::Down);
  std::optional<std::uint64_t> total;
  bool blocked = false;

  webdav::ResponseHandler handler;
  handler.on_response = [&](const webdav::Response& response) -> Status {
    total = response.content_length();
    Result<FolderResult> folder = ensure_folder(root, target.parent_path(), part.fs());
    if (!folder) return folder.error();
    if (*folder == FolderResult::Blocked) {
      // Stop the exchange; the outcome is decided below from the flag.
      blocked = true;
      return AppError::other("dossier local bloqué");
    }
    return part.create();
  };
  handler.on_chunk = [&](std::string_view chunk) -> Status {
    OMBRIX_TRY(part.write_all(chunk));
    progress.add(chunk.size(), total);
    return ok();
  };
  Result<webdav::Response> fetched = client.get(entry.path, handler);
  if (blocked) {
    log::info(log::kSync, "{} : un fichier ou un lien occupe le chemin local — laissé tel quel",
              entry.path);
    return Fetched::Blocked;
  }
  if (!fetched) return fetched.error();
  if (!part.is_open()) {
    return part_failed(AppError::local(EBADF, LocalOp::Create, part.path().string()));
  }
  return Fetched::Done;
}

fs::path part_path_of(const fs::path& target) {
  return target.parent_path() /
         (text::to_display(target.filename().string()) + std::string(kPartSuffix));
}

// Compares the bytes of two open files from their starts (the part file rewound first).
Result<bool> same_bytes(files::LocalFs& local, files::LocalFile& part, files::LocalFile& other) {
  if (Status rewound = local.rewind(part); !rewound) return part_failed(rewound.error());
  std::vector<char> a(64 * 1024);
  std::vector<char> b(64 * 1024);
  for (;;) {
    Result<std::size_t> got = local.read(part, a.data(), a.size());
    if (!got) return part_failed(got.error());
    std::size_t have = 0;
    while (have < *got) {
      Result<std::size_t> more = local.read(other, b.data() + have, *got - have);
      if (!more) return more.error();
      if (*more == 0) return false;  // the local file is shorter
      have += *more;
    }
    if (std::memcmp(a.data(), b.data(), have) != 0) return false;
    if (*got == 0) {
      char extra = 0;
      Result<std::size_t> more = local.read(other, &extra, 1);
      return more && *more == 0;  // equal only when the local file ends too
    }
  }
}

}  // namespace

state::BaseEntry agreed_base(const std::string& path, const webdav::RemoteEntry& remote,
                             const std::optional<LocalEntry>& local) {
  state::BaseEntry base;
  base.path = path;
  base.remote_size = signed_size(remote.size);
  base.remote_mtime = remote.last_modified;
  base.remote_etag = remote.etag;
  set_local_values(base, local);
  return base;
}

Result<std::optional<PendingDownload>> fetch_download(const webdav::WebDavClient& client,
                                                      SyncSink& sink, const fs::path& root,
                                                      const webdav::RemoteEntry& entry,
                                                      const fs::path& target,
                                                      const std::optional<LocalEntry>& seen,
                                                      files::LocalFs& fs) {
  PartFile part(fs, part_path_of(target));
  Result<Fetched> fetched = fetch_into(client, sink, root, entry, target, part);
  if (!fetched) return fetched.error();
  if (*fetched == Fetched::Blocked) return std::optional<PendingDownload>();
  Result<struct stat> written = part.stat();
  if (!written) return written.error();
  OMBRIX_TRY(part.close());
  part.keep();
  return std::optional<PendingDownload>(
      PendingDownload{part.path(), target, entry, seen, base_values_of(*written)});
}

Result<TransferOutcome> download(const webdav::WebDavClient& client, const state::StateDb& state,
                                 SyncSink& sink, const fs::path& root,
                                 const webdav::RemoteEntry& entry, const fs::path& target,
                                 const std::optional<LocalEntry>& seen, files::LocalFs& fs) {
  Result<std::optional<PendingDownload>> fetched =
      fetch_download(client, sink, root, entry, target, seen, fs);
  if (!fetched) return fetched.error();
  if (!*fetched) return TransferOutcome::LocalChanged;
  std::optional<Result<Placement>> placed;
  CommitGroup group(state, root, {}, nullptr, &fs);
  group.place(std::move(**fetched), [&](Result<Placement> outcome) { placed = outcome; });
  OMBRIX_TRY(group.commit());
  if (!placed) return AppError::other("téléchargement non conclu");
  if (!*placed) return placed->error();
  return **placed == Placement::Placed ? TransferOutcome::Done : TransferOutcome::LocalChanged;
}

Result<bool> same_content_as_drive(const webdav::WebDavClient& client, SyncSink& sink,
                                   const fs::path& root, const webdav::RemoteEntry& entry,
                                   const fs::path& target, const LocalEntry& seen,
                                   files::LocalFs& fs) {
  PartFile part(fs, part_path_of(target));
  Result<Fetched> fetched = fetch_into(client, sink, root, entry, target, part);
  if (!fetched) return fetched.error();
  if (*fetched == Fetched::Blocked || !still_as_scanned(target, seen, fs)) return false;

  Result<files::LocalFile> local_file = fs.open(target, O_RDONLY | O_NOFOLLOW);
  if (!local_file) return local_file.error();
  Result<bool> same = same_bytes(fs, part.file(), *local_file);
  local_file->fd.reset();
  if (!same) return same.error();
  // Saved again while it was read: what was compared may be a mix of two versions.
  return *same && still_as_scanned(target, seen, fs);
}

Result<TransferOutcome> upload(const webdav::WebDavClient& client, const fs::path& root,
                               std::string_view zone, const state::StateDb& state, SyncSink& sink,
                               std::string_view drive_path,
                               const webdav::Precondition& precondition) {
  CommitGroup group(state, root);
  Result<TransferOutcome> sent = upload(client, root, zone, group, sink, drive_path, precondition);
  if (!sent) return sent;
  OMBRIX_TRY(group.commit());
  return sent;
}

Result<TransferOutcome> upload(const webdav::WebDavClient& client, const fs::path& root,
                               std::string_view zone, CommitGroup& group, SyncSink& sink,
                               std::string_view drive_path,
                               const webdav::Precondition& precondition) {
  Result<SentUpload> sent = send_upload(client, root, zone, sink, drive_path, precondition);
  if (!sent) return sent.error();
  if (sent->base) group.put(*std::move(sent->base));
  return sent->outcome;
}

Result<SentUpload> send_upload(const webdav::WebDavClient& client, const fs::path& root,
                               std::string_view zone, SyncSink& sink, std::string_view drive_path,
                               const webdav::Precondition& precondition, files::LocalFs& fs) {
  Result<fs::path> local = local_path_of(root, zone, drive_path);
  if (!local) return local.error();

  webdav::OpenedFile opened;
  ProgressReporter progress(sink, std::string(last_component(drive_path)), Direction::Up);
  // PUT fills `opened` before the first chunk, so the total is known from the start.
  const webdav::ChunkObserver observer = [&](std::string_view chunk) {
    progress.add(chunk.size(), opened.size);
  };
  std::optional<std::string> answered_etag;
  Status sent_status =
      client.put(drive_path, *local, observer, &opened, precondition, &answered_etag);
  if (!sent_status) {
    if (precondition.kind != webdav::Precondition::Kind::None &&
        sent_status.error().kind() == ErrorKind::AlreadyExists) {
      return SentUpload{TransferOutcome::DriveChanged, std::nullopt};
    }
    return sent_status.error();
  }

  std::optional<LocalEntry> sent;
  if (opened.regular && opened.mtime >= 0) {
    LocalEntry values;
    values.size = opened.size;
    values.mtime = static_cast<std::uint64_t>(opened.mtime);
    values.mtime_ns = opened.mtime_ns;
    values.ctime_ns = opened.ctime_ns;
    values.inode = opened.inode;
    sent = values;
  }
  // Written to while it was sent (or replaced): what the drive holds is not what is there now,
  // and may be a mix of both. Leave the local values out so that the next pass sends it again.
  if (sent && !still_as_scanned(*local, sent, fs)) {
    log::info(log::kSync, "{} : modifié pendant l'envoi — renvoyé à la prochaine passe",
              drive_path);
    sent.reset();
  }
  Result<state::BaseEntry> base =
      base_after_upload(client, root, zone, drive_path, sent, Written{opened.size, answered_etag});
  if (!base) return base.error();
  return SentUpload{TransferOutcome::Done, *std::move(base)};
}

Status record_after_upload(const webdav::WebDavClient& client, const fs::path& root,
                           std::string_view zone, const state::StateDb& state,
                           std::string_view drive_path, const std::optional<LocalEntry>& local,
                           const Written& written) {
  CommitGroup group(state, root);
  OMBRIX_TRY(record_after_upload(client, root, zone, group, drive_path, local, written));
  return group.commit();
}

Status record_after_upload(const webdav::WebDavClient& client, const fs::path& root,
                           std::string_view zone, CommitGroup& group, std::string_view drive_path,
                           const std::optional<LocalEntry>& local, const Written& written) {
  Result<state::BaseEntry> base = base_after_upload(client, root, zone, drive_path, local, written);
  if (!base) return base.error();
  group.put(*std::move(base));
  return ok();
}

Result<state::BaseEntry> base_after_upload(const webdav::WebDavClient& client, const fs::path& root,
                                           std::string_view zone, std::string_view drive_path,
                                           const std::optional<LocalEntry>& local,
                                           const Written& written) {
  OMBRIX_TRY(local_path_of(root, zone, drive_path));
  Result<std::optional<webdav::RemoteEntry>> listed = client.stat(drive_path);
  if (!listed) return listed.error();
  const std::string path(drive_path);
  const std::optional<webdav::RemoteEntry>& entry = *listed;
  if (!entry) {
    state::BaseEntry base;
    base.path = path;
    set_local_values(base, local);
    return base;
  }
  const bool ours =
      !entry->is_dir && (!written.size || entry->size == written.size) &&
      (!written.etag || (entry->etag && webdav::same_etag(*entry->etag, *written.etag)));
  if (!ours) {
    log::info(log::kSync, "{} : une autre version est arrivée sur le drive juste après l'envoi",
              drive_path);
    state::BaseEntry base;
    base.path = path;
    return base;
  }
  if (drive_version_unsettled(*entry)) {
    // Without an entity tag, another write in this same second at this size would list exactly
    // like ours: the drive's side is not recorded as agreed. The next pass sees it changed, and
    // once its second is over fetches what the drive then holds (or keeps both versions if the
    // local file changed too).
    log::info(log::kSync, "{} : envoyé sans étiquette de version — vérifié à la prochaine passe",
              drive_path);
    state::BaseEntry base;
    base.path = path;
    set_local_values(base, local);
    return base;
  }
  return agreed_base(path, *entry, local);
}

}  // namespace ombrix::sync
