// Watching a folder tree for changes (inotify on Linux). The implementation calls the handler on
// its own thread for every event below the root, folders created later included; the handler
// must return at once. Destroying the watcher stops it and joins its thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/app_error.hpp"

namespace ombrix::platform {

struct FileEvent {
  enum class Kind {
    Created,
    Removed,
    Renamed,
    Modified,
    MetadataOnly,  // permissions, owner, times: the content did not change
    Overflow,      // events were lost: anything may have changed
  };
  Kind kind;
  std::filesystem::path path;  // empty for Overflow
};

using FileEventHandler = std::function<void(const FileEvent&)>;

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
};

// Starts watching `root` recursively. Fails (with the system's reason) when the root cannot be
// watched.
using FileWatcherFactory = std::function<Result<std::unique_ptr<FileWatcher>>(
    const std::filesystem::path& root, FileEventHandler handler)>;

}  // namespace ombrix::platform
