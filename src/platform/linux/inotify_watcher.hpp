// Recursive inotify watcher. One thread reads the inotify descriptor; folders created or moved in
// below the root get their own watches as they appear. A queue overflow is reported as such.
// Symbolic links are never followed.
#pragma once

#include "platform/file_watcher.hpp"

namespace ombrix::platform::linux_impl {

Result<std::unique_ptr<FileWatcher>> start_inotify_watcher(const std::filesystem::path& root,
                                                          FileEventHandler handler);

}  // namespace ombrix::platform::linux_impl
