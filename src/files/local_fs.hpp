// LocalFs: what the sync engine does to the local disk (open, read, write, rewind, flush and start
// writeback, rename, remove, stat, list and read folders, make folder, free space, file system
// type), behind one small interface so that a test can watch the calls and make any of them fail.
// PosixFs (posix_fs()) is the program's: each call is the system call of the same name, interrupted
// calls retried. Every failure is AppError::local, so it keeps the path, the errno and what was
// being done. The engine is handed a LocalFs (the pass context, a commit group, the transfers); the
// implementations are safe from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "files/unique_fd.hpp"

namespace ombrix::files {

// An open local file: its descriptor and the path it was opened at, which names it in errors and
// tells a test implementation which file a call is for.
struct LocalFile {
  UniqueFd fd;
  std::filesystem::path path;
};

// fdatasync (the data and what is needed to read it back) or fsync (everything, a folder's
// entries included).
enum class FlushKind { Data, Full };

// One entry of a folder being read (LocalFs::read_folder), valid during the visit only.
class FolderEntry {
 public:
  virtual ~FolderEntry() = default;
  // Its name, as the system gives it (any bytes but "/" and NUL).
  virtual std::string_view name() const = 0;
  // Its metadata, a symbolic link not followed (fstatat in the folder being read); nothing when
  // it was removed since it was listed (ENOENT). Failure: LocalOp::Stat of the entry's path.
  virtual Result<std::optional<struct stat>> look() const = 0;
};
// Receives each entry of a folder, in the order the system gives them; false stops the reading
// there.
using FolderVisitor = std::function<bool(const FolderEntry& entry)>;

class LocalFs {
 public:
  virtual ~LocalFs() = default;

  // open(2) with `flags` (O_CLOEXEC is always added) and, for a created file, `mode`. Failure:
  // LocalOp::Create when `flags` has O_CREAT, Open otherwise.
  virtual Result<LocalFile> open(const std::filesystem::path& path, int flags, mode_t mode = 0) = 0;
  // One read(2) into `buffer`: the count read, 0 at the end of the file.
  virtual Result<std::size_t> read(LocalFile& file, char* buffer, std::size_t size) = 0;
  // Writes every byte, going on after short writes.
  virtual Status write(LocalFile& file, std::string_view bytes) = 0;
  // Moves the file's offset back to its start (lseek), for reading it again. Failure:
  // LocalOp::Read.
  virtual Status rewind(LocalFile& file) = 0;
  // Starts writing `length` bytes of the file from `offset` to the disk without waiting for them
  // (sync_file_range, SYNC_FILE_RANGE_WRITE): a hint that makes a later flush shorter, never a
  // promise that anything is on the disk. Failure: LocalOp::Flush.
  virtual Status start_writeback(LocalFile& file, std::uint64_t offset, std::uint64_t length) = 0;
  // fdatasync or fsync of the file (a folder too, opened with O_DIRECTORY).
  virtual Status flush(LocalFile& file, FlushKind kind) = 0;
  // syncfs of the file system that holds the file.
  virtual Status flush_file_system(LocalFile& file) = 0;
  // Closes the descriptor now; a failure means written data may be lost.
  virtual Status close(LocalFile& file) = 0;
  // fstat of the open file.
  virtual Result<struct stat> stat(LocalFile& file) = 0;
  // lstat of a path; nothing when there is no such entry (ENOENT, ENOTDIR).
  virtual Result<std::optional<struct stat>> lstat(const std::filesystem::path& path) = 0;
  // stat of a path, symbolic links followed; nothing when there is no such entry (ENOENT,
  // ENOTDIR).
  virtual Result<std::optional<struct stat>> stat_path(const std::filesystem::path& path) = 0;
  // rename(2), replacing the target.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames `from` to `to` unless something holds the name `to`: then fails with EEXIST (of
  // LocalOp::Rename and `to`), `from` untouched.
  virtual Status rename_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to) = 0;
  // unlink(2) of a file or link.
  virtual Status remove(const std::filesystem::path& path) = 0;
  // rmdir(2) of an empty folder.
  virtual Status remove_folder(const std::filesystem::path& path) = 0;
  // mkdir(2) with `mode` before the process's mask.
  virtual Status make_folder(const std::filesystem::path& path, mode_t mode) = 0;
  // The names in a folder, "." and ".." left out, in the order the system gives them.
  virtual Result<std::vector<std::string>> list(const std::filesystem::path& folder) = 0;
  // Reads a folder entry by entry, "." and ".." left out, handing each to `visit` as it is read.
  // Failure to open or read the folder: LocalOp::List of the folder (the entries visited before a
  // failure to read stay visited).
  virtual Status read_folder(const std::filesystem::path& folder, const FolderVisitor& visit) = 0;
  // The bytes that an unprivileged writer can still write on the file system holding `path`.
  virtual Result<std::uint64_t> free_space(const std::filesystem::path& path) = 0;
  // The type of the file system holding `path` (statfs's f_type). Failure: LocalOp::Stat.
  virtual Result<long> file_system_type(const std::filesystem::path& path) = 0;
};

// The program's POSIX implementation: the system calls themselves. Stateless. rename_no_replace
// is renameat2 with RENAME_NOREPLACE; on a file system without it, a hard link then the removal of
// the old name; with no hard links either (FAT, some network file systems), a look then a plain
// rename, where another program could slip a file in between.
class PosixFs final : public LocalFs {
 public:
  Result<LocalFile> open(const std::filesystem::path& path, int flags, mode_t mode) override;
  Result<std::size_t> read(LocalFile& file, char* buffer, std::size_t size) override;
  Status write(LocalFile& file, std::string_view bytes) override;
  Status rewind(LocalFile& file) override;
  Status start_writeback(LocalFile& file, std::uint64_t offset, std::uint64_t length) override;
  Status flush(LocalFile& file, FlushKind kind) override;
  Status flush_file_system(LocalFile& file) override;
  Status close(LocalFile& file) override;
  Result<struct stat> stat(LocalFile& file) override;
  Result<std::optional<struct stat>> lstat(const std::filesystem::path& path) override;
  Result<std::optional<struct stat>> stat_path(const std::filesystem::path& path) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status rename_no_replace(const std::filesystem::path& from,
                           const std::filesystem::path& to) override;
  Status remove(const std::filesystem::path& path) override;
  Status remove_folder(const std::filesystem::path& path) override;
  Status make_folder(const std::filesystem::path& path, mode_t mode) override;
  Result<std::vector<std::string>> list(const std::filesystem::path& folder) override;
  Status read_folder(const std::filesystem::path& folder, const FolderVisitor& visit) override;
  Result<std::uint64_t> free_space(const std::filesystem::path& path) override;
  Result<long> file_system_type(const std::filesystem::path& path) override;
};

// The whole content of a file read through `local`; nothing when it cannot be opened or read,
// or holds more than `max_bytes`.
std::optional<std::string> read_whole_file(LocalFs& local, const std::filesystem::path& file,
                                           std::size_t max_bytes = SIZE_MAX);

// The one PosixFs of the process, for the callers that are handed no other.
LocalFs& posix_fs();

}  // namespace ombrix::files
