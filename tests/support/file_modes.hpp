// Looking at the rights of files and folders, and running a test under a chosen umask.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace ombrix::testing {

// The permission bits of a path (not following a final symbolic link); -1 when it is missing.
inline int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Sets the process umask for the life of the object (child processes inherit it).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace ombrix::testing
