// UniqueFd: the one owner of a POSIX file descriptor. Move-only; closes the descriptor it holds
// when destroyed or reset. close() closes it now and says whether that failed, for the callers to
// whom a failed close means written data may be lost. A plain value, used by one thread at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ombrix::files {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes the descriptor now: 0, or the errno of a failed close (nothing held counts as done).
  // The descriptor is gone either way.
  int close() {
    const int old = release();
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace ombrix::files
