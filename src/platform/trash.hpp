// Where files deleted by a sync pass go: the desktop's trash, so that a removal made on another
// device can be undone from the file manager. The application owns one for its whole life; it is
// used by the one pass in progress, and an implementation must be safe from any thread.
#pragma once

#include <filesystem>

#include "base/app_error.hpp"

namespace ombrix::platform {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file or folder to the trash: true once it is there; false when this file system
  // has no trash (the caller then removes it); an error when the trash refused it (the file is
  // still in place).
  virtual Result<bool> move_to_trash(const std::filesystem::path& path) = 0;
};

// No trash anywhere: every deletion is a plain removal by the caller.
class NoTrash final : public Trash {
 public:
  Result<bool> move_to_trash(const std::filesystem::path&) override { return false; }
};

}  // namespace ombrix::platform
