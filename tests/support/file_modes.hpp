// Looking at the rights of files and folders, running a test under a chosen umask, and meeting
// permissions as an ordinary user even as root.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// For the life of the object, the calling thread meets file permissions as an ordinary user
// does, even when the tests run as root: it lowers CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and
// CAP_FOWNER from its effective set, so that the kernel refuses a write into a folder of mode
// 0555 with EACCES. They stay permitted and are raised again at the end. Capabilities belong to
// each thread: other threads of the test (a server's) keep theirs; the code under test must do
// its file work on the calling thread.
class AsOrdinaryUser {
 public:
  AsOrdinaryUser() {
    if (::geteuid() != 0) {
      checked_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    checked_ = lowered_;
  }
  ~AsOrdinaryUser() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

  // Whether permissions are now checked on this thread.
  bool checked() const { return checked_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
  bool checked_ = false;
};

}  // namespace ombrix::testing
