// The last finished sync status of a space, kept in a small JSON file beside its state database
// so that a process without a running instance (`ombrix call get_sync_status`) can report it.
// Written by the driver after each pass, read at start-up. Stateless functions, safe from any
// thread (one pass at a time writes a given file).
#pragma once

#include <filesystem>
#include <optional>

#include "app/sync_status.hpp"
#include "base/app_error.hpp"
#include "files/local_fs.hpp"

namespace ombrix::app {

// "<database file>.status.json".
std::filesystem::path status_file_for(const std::filesystem::path& database_file);

// Writes the status's JSON form (sync/status.hpp) to a temporary file beside `file`, flushed, and
// renames it over `file` (files::write_file_atomically), so a reader, or the next start after a
// power cut, sees the previous content or the new one, never a part. Failure: AppError::local of
// `file`. Every step goes through `local`.
Status save_status_file(const std::filesystem::path& file, const SyncStatus& status,
                        files::LocalFs& local = files::posix_fs());

// The status in the file; none when it is absent, unreadable, over 64 KiB or not a status. Read
// through `local`.
std::optional<SyncStatus> load_status_file(const std::filesystem::path& file,
                                           files::LocalFs& local = files::posix_fs());

}  // namespace ombrix::app
