/*
 * Implements LocalFs with POSIX system calls, turning each failure into an AppError::local that
 * carries the errno, the operation and a path. Calls that can be interrupted (open, read) are
 * retried on EINTR. Folder reading comes in two forms: list() collects every name into a vector,
 * while read_folder() hands each entry to a visitor as it is read, and lets the visitor stat that
 * entry through the open folder's descriptor. read_whole_file builds on open and read through any
 * LocalFs, so a test implementation drives it too.
 */
#include "files/local_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_io.hpp"

namespace ombrix::files {
namespace {

namespace fs = std::filesystem;

// The default argument reads errno when the call is made, so each caller calls this right after
// the failing system call, before anything else can change errno; write and close pass their error
// explicitly instead.
AppError failed(LocalOp op, const fs::path& path, int error = errno) {
  return AppError::local(error, op, path.string());
}

// Closes the directory stream whatever happens.
class DirStream {
 public:
  // Owns the stream that read_folder opens, so every return from its loop, the visitor's early
  // stop included, closes it.
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// An entry of a folder being read, looked at through the folder's own descriptor.
class PosixEntry final : public FolderEntry {
 public:
  // Holds references, not copies: the folder path belongs to read_folder's caller and the name
  // points into the dirent buffer, which the next readdir may reuse, so an entry is only good
  // during its own visit.
  PosixEntry(const fs::path& folder, int folder_fd, std::string_view name)
      : folder_(folder), folder_fd_(folder_fd), name_(name) {}
  std::string_view name() const override { return name_; }
  Result<std::optional<struct stat>> look() const override {
    struct stat info {};
    // Relative to the open folder's descriptor, so the lookup stays in the folder being read;
    // name_.data() is passed as a C string, which holds because a dirent name ends in NUL.
    if (::fstatat(folder_fd_, name_.data(), &info, AT_SYMLINK_NOFOLLOW) == 0)
      return std::optional<struct stat>(info);
    // ENOENT here means the entry was removed between readdir and this look, which is reported as
    // no metadata rather than a failure.
    if (errno == ENOENT) return std::optional<struct stat>();
    return failed(LocalOp::Stat, folder_ / std::string(name_));
  }

 private:
  const fs::path& folder_;
  int folder_fd_;
  std::string_view name_;  // NUL-terminated: a dirent's name
};

}  // namespace

Result<LocalFile> PosixFs::open(const fs::path& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    // O_CLOEXEC keeps the descriptor out of any program this process starts; the loop retries only
    // on EINTR.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed((flags & O_CREAT) != 0 ? LocalOp::Create : LocalOp::Open, path);
  return LocalFile{UniqueFd(fd), path};
}

Result<std::size_t> PosixFs::read(LocalFile& file, char* buffer, std::size_t size) {
  for (;;) {
    // A single read, so a short count is returned as is; callers that want everything loop until
    // 0, as read_whole_file does.
    const ssize_t got = ::read(file.fd.get(), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return failed(LocalOp::Read, file.path);
  }
}

Status PosixFs::write(LocalFile& file, std::string_view bytes) {
  // write_all returns 0 or the errno of the write that failed.
  if (const int error = write_all(file.fd.get(), bytes); error != 0) {
    return failed(LocalOp::Write, file.path, error);
  }
  return ok();
}

Status PosixFs::rewind(LocalFile& file) {
  // lseek returns the new offset, so anything but 0 is a failure.
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) return failed(LocalOp::Read, file.path);
  return ok();
}

Status PosixFs::start_writeback(LocalFile& file, std::uint64_t offset, std::uint64_t length) {
  if (::sync_file_range(file.fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE) != 0)
    return failed(LocalOp::Flush, file.path);
  return ok();
}

Status PosixFs::flush(LocalFile& file, FlushKind kind) {
  const int flushed = kind == FlushKind::Data ? ::fdatasync(file.fd.get()) : ::fsync(file.fd.get());
  if (flushed != 0) return failed(LocalOp::Flush, file.path);
  return ok();
}

Status PosixFs::flush_file_system(LocalFile& file) {
  if (::syncfs(file.fd.get()) != 0) return failed(LocalOp::Flush, file.path);
  return ok();
}

Status PosixFs::close(LocalFile& file) {
  // The descriptor is released whatever close returns, so a failed close is reported and never
  // retried.
  if (const int error = file.fd.close(); error != 0)
    return failed(LocalOp::Flush, file.path, error);
  return ok();
}

Result<struct stat> PosixFs::stat(LocalFile& file) {
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) return failed(LocalOp::Stat, file.path);
  return info;
}

Result<std::optional<struct stat>> PosixFs::lstat(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  // ENOTDIR means a part of the path is not a folder, so the entry cannot exist either.
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return failed(LocalOp::Stat, path);
}

Result<std::optional<struct stat>> PosixFs::stat_path(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return failed(LocalOp::Stat, path);
}

Status PosixFs::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(LocalOp::Rename, to);
  return ok();
}

Status PosixFs::rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  // These three errors mean renameat2 or its flag is not supported here; any other error, EEXIST
  // included, is returned as it stands.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return failed(LocalOp::Rename, to);
  // The file system cannot rename without replacing: a hard link fails on an existing name just
  // as well, and the original name is then removed.
  if (::link(from.c_str(), to.c_str()) == 0) {
    // The old name could not be removed, so the new link is removed too, leaving only `from`; the
    // errno of the first unlink is kept because the second may change it.
    if (::unlink(from.c_str()) != 0) {
      const int error = errno;
      ::unlink(to.c_str());
      return failed(LocalOp::Rename, to, error);
    }
    return ok();
  }
  // These errors mean the file system cannot make the link; EEXIST from link falls to the failure,
  // since the target is taken.
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK)
    return failed(LocalOp::Rename, to);
  // No hard links either: look, then rename.
  struct stat existing {};
  // lstat, so even a dangling symbolic link at `to` counts as taking the name.
  if (::lstat(to.c_str(), &existing) == 0) return failed(LocalOp::Rename, to, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(LocalOp::Rename, to);
  return ok();
}

Status PosixFs::remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return failed(LocalOp::Remove, path);
  return ok();
}

Status PosixFs::remove_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return failed(LocalOp::Remove, path);
  return ok();
}

Status PosixFs::make_folder(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return failed(LocalOp::MakeFolder, path);
  return ok();
}

Result<std::vector<std::string>> PosixFs::list(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return failed(LocalOp::List, folder);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      // Saved before closedir, which may set errno itself.
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return failed(LocalOp::List, folder, error);
      return names;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Status PosixFs::read_folder(const fs::path& folder, const FolderVisitor& visit) {
  DirStream dir(::opendir(folder.c_str()));
  if (dir.get() == nullptr) return failed(LocalOp::List, folder);
  // The descriptor PosixEntry::look passes to fstatat; it stays valid while `dir` is open.
  const int folder_fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return failed(LocalOp::List, folder);
      return ok();
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // A visitor returning false ends the reading with success, not with an error.
    if (!visit(PosixEntry(folder, folder_fd, name))) return ok();
  }
}

Result<long> PosixFs::file_system_type(const fs::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return failed(LocalOp::Stat, path);
  return static_cast<long>(info.f_type);
}

Result<std::uint64_t> PosixFs::free_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return failed(LocalOp::Stat, path);
  // Both factors are widened to 64 bits before multiplying: 1000 available blocks of 4096 bytes
  // give 4,096,000 bytes.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::optional<std::string> read_whole_file(LocalFs& local, const fs::path& file,
                                           std::size_t max_bytes) {
  Result<LocalFile> opened = local.open(file, O_RDONLY);
  if (!opened) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    const Result<std::size_t> got = local.read(*opened, buffer, sizeof buffer);
    if (!got) return std::nullopt;
    // A read of 0 bytes is the end of the file, and only there is the content returned.
    if (*got == 0) return content;
    content.append(buffer, *got);
    // Checked after each append, so with max_bytes 10 a 12-byte file is refused after its first
    // read; a file of exactly max_bytes is returned.
    if (content.size() > max_bytes) return std::nullopt;
  }
}

LocalFs& posix_fs() {
  // A function-local static, built once on the first call; C++ makes that first construction safe
  // when several threads call at once.
  static PosixFs instance;
  return instance;
}

}  // namespace ombrix::files
