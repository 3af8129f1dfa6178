#include "files/local_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_io.hpp"

namespace ombrix::files {
namespace {

namespace fs = std::filesystem;

AppError failed(LocalOp op, const fs::path& path, int error = errno) {
  return AppError::local(error, op, path.string());
}

}  // namespace

Result<LocalFile> PosixFs::open(const fs::path& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed((flags & O_CREAT) != 0 ? LocalOp::Create : LocalOp::Open, path);
  return LocalFile{UniqueFd(fd), path};
}

Result<std::size_t> PosixFs::read(LocalFile& file, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(file.fd.get(), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return failed(LocalOp::Read, file.path);
  }
}

Status PosixFs::write(LocalFile& file, std::string_view bytes) {
  if (const int error = write_all(file.fd.get(), bytes); error != 0) {
    return failed(LocalOp::Write, file.path, error);
  }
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
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return failed(LocalOp::Stat, path);
}

Status PosixFs::rename(const fs::path& from, const fs::path& to) {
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
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return failed(LocalOp::List, folder, error);
      return names;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<std::uint64_t> PosixFs::free_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return failed(LocalOp::Stat, path);
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

LocalFs& posix_fs() {
  static PosixFs instance;
  return instance;
}

}  // namespace ombrix::files
