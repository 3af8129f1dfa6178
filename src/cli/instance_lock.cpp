/*
 * Takes the per-folder instance lock by creating the folder and its lock file, then trying a
 * non-blocking exclusive flock on a descriptor the object owns and closes when destroyed.
 */
#include "cli/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files/private_folder.hpp"

namespace ombrix::cli {

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(
    const std::filesystem::path& config_dir) {
  if (auto made = files::make_private_folder(config_dir); !made) return made.error();
  const auto file = config_dir / "ombrix.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::local(errno, LocalOp::Create, file.string());
  // Any flock failure closes the descriptor and gives an empty optional, not an error.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::optional<InstanceLock>();
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

// The moved-from object gets -1, so its destructor closes nothing and the lock stays held.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ombrix::cli
