// One instance per configuration folder: an exclusive flock on "ombrix.lock" in that folder,
// held for the life of the object (the kernel releases it if the process dies).
#pragma once

#include <filesystem>
#include <optional>

#include "base/app_error.hpp"

namespace ombrix::cli {

class InstanceLock {
 public:
  // Takes the lock; no value when another process holds it; an error when the file cannot be
  // created.
  static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& config_dir);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ombrix::cli
