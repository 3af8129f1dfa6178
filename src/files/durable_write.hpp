// Small files written so that a crash or a power cut leaves either their old content or their new
// one, whole, and the flushes that this and the sync engine's commits rely on. Stateless
// functions, safe from any thread; two writers of one file at once may make one of them fail.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/app_error.hpp"
#include "files/local_fs.hpp"

namespace ombrix::files {

// Writes `bytes` to a fresh temporary file beside `file` ("<file>.tmp", created with `mode`
// before the process's mask), flushes it to the disk, renames it over `file` and flushes the
// folder's entry. A symbolic link at `file` is replaced, never followed. Until the rename, `file`
// keeps its old content; after a failure the temporary file is removed. Every step goes through
// `local`. Failure: AppError::local of the step that failed (create, write, flush, rename), its
// sentence naming `file`.
Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                             LocalFs& local = posix_fs());

// fsync of a folder through `local`, so that the names created, renamed or removed in it are on
// the disk. 0, or the errno of the failure. A file system that cannot sync folders (EINVAL) counts
// as done.
int sync_folder(const std::filesystem::path& folder, LocalFs& local = posix_fs());

}  // namespace ombrix::files
