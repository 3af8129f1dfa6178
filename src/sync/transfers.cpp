#include "sync/transfers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "files/file_io.hpp"
#include "log.hpp"
#include "sync/policy.hpp"
#include "text/utf8.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

using files::errno_text;

AppError write_failed(const fs::path& file, int error) {
  return AppError::other(fmt::format("écriture de {} : {}", file.string(), errno_text(error)));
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

// The part file of one download: closed and removed unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && created_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Creates or truncates it. Never through a symbolic link: the name is ours.
  Status create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) return write_failed(path_, errno);
    created_ = true;
    return ok();
  }

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return write_failed(path_, errno);
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return ok();
  }

  // Closes the descriptor; a failure means written data may be lost.
  Status close() {
    if (fd_ < 0) return ok();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return write_failed(path_, errno);
    return ok();
  }

  void keep() { kept_ = true; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

std::optional<std::int64_t> signed_size(std::optional<std::uint64_t> size) {
  if (!size) return std::nullopt;
  return static_cast<std::int64_t>(*size);
}

state::BaseEntry file_base(std::string path, std::optional<std::int64_t> remote_size,
                           std::optional<std::int64_t> remote_mtime,
                           const std::optional<LocalEntry>& local) {
  state::BaseEntry base;
  base.path = std::move(path);
  base.is_dir = false;
  base.remote_size = remote_size;
  base.remote_mtime = remote_mtime;
  if (local) {
    base.local_size = static_cast<std::int64_t>(local->size);
    base.local_mtime = static_cast<std::int64_t>(local->mtime);
  }
  return base;
}

}  // namespace

Result<TransferOutcome> download(const webdav::WebDavClient& client, const state::StateDb& state,
                                 SyncSink& sink, const fs::path& root,
                                 const webdav::RemoteEntry& entry, const fs::path& target,
                                 const std::optional<LocalEntry>& seen) {
  PartFile part(target.parent_path() /
                (text::to_display(target.filename().string()) + std::string(kPartSuffix)));
  ProgressReporter progress(sink, entry.name, Direction::Down);
  std::optional<std::uint64_t> total;
  bool blocked = false;

  webdav::ResponseHandler handler;
  handler.on_response = [&](const webdav::Response& response) -> Status {
    total = response.content_length();
    Result<FolderResult> folder = ensure_folder(root, target.parent_path());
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
    return TransferOutcome::LocalChanged;
  }
  if (!fetched) return fetched.error();

  // What the base records is read from the part file as written; the rename keeps its size and
  // time, and an edit made to the target after the rename must look like a change.
  struct stat written {};
  if (part.fd() < 0) return write_failed(part.path(), EBADF);
  if (::fstat(part.fd(), &written) != 0) return write_failed(part.path(), errno);
  OMBRIX_TRY(part.close());

  if (!still_as_scanned(target, seen)) {
    log::info(log::kSync, "{} : modifié localement pendant la passe — repris à la prochaine passe",
              entry.path);
    return TransferOutcome::LocalChanged;
  }
  if (::rename(part.path().c_str(), target.c_str()) != 0) return write_failed(target, errno);
  part.keep();

  OMBRIX_TRY(state.put(file_base(entry.path, signed_size(entry.size), entry.last_modified,
                                 base_values_of(written))));
  return TransferOutcome::Done;
}

Status upload(const webdav::WebDavClient& client, const fs::path& root, std::string_view zone,
              const state::StateDb& state, SyncSink& sink, std::string_view drive_path) {
  Result<fs::path> local = local_path_of(root, zone, drive_path);
  if (!local) return local.error();

  webdav::OpenedFile opened;
  ProgressReporter progress(sink, std::string(last_component(drive_path)), Direction::Up);
  // PUT fills `opened` before the first chunk, so the total is known from the start.
  const webdav::ChunkObserver observer = [&](std::string_view chunk) {
    progress.add(chunk.size(), opened.size);
  };
  OMBRIX_TRY(client.put(drive_path, *local, observer, &opened));

  std::optional<LocalEntry> sent;
  if (opened.regular && opened.mtime >= 0) {
    sent = LocalEntry{opened.size, static_cast<std::uint64_t>(opened.mtime), false};
  }
  return record_after_upload(client, root, zone, state, drive_path, sent);
}

Status record_after_upload(const webdav::WebDavClient& client, const fs::path& root,
                           std::string_view zone, const state::StateDb& state,
                           std::string_view drive_path, const std::optional<LocalEntry>& local) {
  OMBRIX_TRY(local_path_of(root, zone, drive_path));
  Result<std::optional<webdav::RemoteEntry>> listed = client.stat(drive_path);
  if (!listed) return listed.error();
  std::optional<std::int64_t> remote_size;
  std::optional<std::int64_t> remote_mtime;
  if (const std::optional<webdav::RemoteEntry>& entry = *listed) {
    remote_size = signed_size(entry->size);
    remote_mtime = entry->last_modified;
  }
  return state.put(file_base(std::string(drive_path), remote_size, remote_mtime, local));
}

}  // namespace ombrix::sync
