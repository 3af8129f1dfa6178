#include "files/durable_write.hpp"

#include <fcntl.h>

#include <cerrno>

namespace ombrix::files {

int sync_folder(const std::filesystem::path& folder, LocalFs& local) {
  Result<LocalFile> opened = local.open(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return opened.error().error_number();
  const Status flushed = local.flush(*opened, FlushKind::Full);
  const int error = flushed ? 0 : flushed.error().error_number();
  return error == EINVAL ? 0 : error;
}

Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                             LocalFs& local) {
  auto temporary = file;
  temporary += ".tmp";
  // Told by the name of the file the caller writes, whichever step failed; the detail names the
  // step and the path it was done on.
  const auto failed = [&](const AppError& error) {
    return AppError::local(error.error_number(), error.local_op(), error.local_path(),
                           file.filename().string());
  };
  // A fresh file of ours: whatever a crash (or anyone) left under the temporary name goes first,
  // and nothing is written through a link.
  (void)local.remove(temporary);
  Result<LocalFile> opened = local.open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!opened) return failed(opened.error());
  Status written = local.write(*opened, bytes);
  if (written) written = local.flush(*opened, FlushKind::Full);
  if (Status closed = local.close(*opened); written && !closed) written = closed;
  if (written) written = local.rename(temporary, file);
  if (!written) {
    (void)local.remove(temporary);
    return failed(written.error());
  }
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  Result<LocalFile> entries = local.open(folder, O_RDONLY | O_DIRECTORY);
  if (!entries) return failed(entries.error());
  // A file system that cannot sync folders (EINVAL) counts as done.
  if (Status synced = local.flush(*entries, FlushKind::Full);
      !synced && synced.error().error_number() != EINVAL) {
    return failed(synced.error());
  }
  return ok();
}

}  // namespace ombrix::files
