#include "files/durable_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_io.hpp"

namespace ombrix::files {

int sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error == EINVAL ? 0 : error;
}

Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                             mode_t mode) {
  auto temporary = file;
  temporary += ".tmp";
  const auto failed = [&](int error) {
    return AppError::other(fmt::format("écriture de {} : {}", file.string(), errno_text(error)));
  };
  // A fresh file of ours: whatever a crash (or anyone) left under the temporary name goes first,
  // and nothing is written through a link.
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failed(errno);
  int error = write_all(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failed(error);
  }
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (const int synced = sync_folder(folder); synced != 0) return failed(synced);
  return ok();
}

}  // namespace ombrix::files
