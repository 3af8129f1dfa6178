// FaultyFs: a LocalFs for tests. It hands every call to a real implementation (the program's
// PosixFs unless told otherwise), keeps a record of the calls ("fdatasync /r/a.txt.ombrix-part",
// "rename /r/a.txt.ombrix-part /r/a.txt", ...) and makes chosen calls fail with a chosen errno:
// by operation and path pattern, from the Nth matching call on. Safe from any thread (a pass's
// downloads run on workers); the record and the faults are guarded by one mutex.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files/local_fs.hpp"

namespace ombrix::testing {

// The calls of LocalFs, as the record names them.
enum class FsCall {
  Open,             // "open PATH"
  Read,             // "read PATH"
  Write,            // "write PATH"
  Rewind,           // "lseek PATH"
  StartWriteback,   // "sync_file_range PATH"
  Flush,            // "fsync PATH" (FlushKind::Full) or "fdatasync PATH" (FlushKind::Data)
  FlushFileSystem,  // "syncfs PATH"
  Close,            // "close PATH"
  Stat,             // "fstat PATH"
  Lstat,            // "lstat PATH", also the look at an entry of a folder being read
  StatPath,         // "stat PATH"
  Rename,           // "rename FROM TO" (the pattern is matched against FROM and against TO)
  RenameNoReplace,  // "rename_noreplace FROM TO" (likewise)
  Remove,           // "unlink PATH"
  RemoveFolder,     // "rmdir PATH"
  MakeFolder,       // "mkdir PATH"
  List,             // "list PATH", for list and read_folder
  FreeSpace,        // "free_space PATH"
  FileSystemType,   // "statfs PATH"
};

struct Fault {
  FsCall call;
  // A glob (fnmatch, '*' also matching '/') for the path the call is on: "*.ombrix-part",
  // "*/Docs/b.txt"; "*" for any.
  std::string pattern;
  int error;            // the errno the call fails with
  std::size_t nth = 1;  // the first matching call that fails (1: the first)
  // How many matching calls fail from the Nth on; none: every one after it too.
  std::optional<std::size_t> times = 1;
};

class FaultyFs final : public files::LocalFs {
 public:
  explicit FaultyFs(files::LocalFs& real = files::posix_fs()) : real_(real) {}

  // Adds a fault; its count of matching calls starts now.
  void inject(Fault fault);
  // Removes every fault: the calls after this all reach the real implementation.
  void clear_faults();
  // The calls recorded so far, in the order they were made, and how many faults were delivered.
  std::vector<std::string> calls() const;
  std::size_t failures_delivered() const;
  void clear_calls();
  // Runs `hook` with each call's record before the call is made (outside the lock, on the
  // caller's thread): a test holds a call back until something it waits for has happened.
  // Set before the calls start.
  void set_hook(std::function<void(const std::string& record)> hook);

  Result<files::LocalFile> open(const std::filesystem::path& path, int flags, mode_t mode) override;
  Result<std::size_t> read(files::LocalFile& file, char* buffer, std::size_t size) override;
  Status write(files::LocalFile& file, std::string_view bytes) override;
  Status rewind(files::LocalFile& file) override;
  Status start_writeback(files::LocalFile& file, std::uint64_t offset,
                         std::uint64_t length) override;
  Status flush(files::LocalFile& file, files::FlushKind kind) override;
  Status flush_file_system(files::LocalFile& file) override;
  Status close(files::LocalFile& file) override;
  Result<struct stat> stat(files::LocalFile& file) override;
  Result<std::optional<struct stat>> lstat(const std::filesystem::path& path) override;
  Result<std::optional<struct stat>> stat_path(const std::filesystem::path& path) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status rename_no_replace(const std::filesystem::path& from,
                           const std::filesystem::path& to) override;
  Status remove(const std::filesystem::path& path) override;
  Status remove_folder(const std::filesystem::path& path) override;
  Status make_folder(const std::filesystem::path& path, mode_t mode) override;
  Result<std::vector<std::string>> list(const std::filesystem::path& folder) override;
  Status read_folder(const std::filesystem::path& folder,
                     const files::FolderVisitor& visit) override;
  Result<std::uint64_t> free_space(const std::filesystem::path& path) override;
  Result<long> file_system_type(const std::filesystem::path& path) override;

 private:
  struct Armed {
    Fault fault;
    std::size_t seen = 0;       // matching calls so far
    std::size_t delivered = 0;  // of which failed
  };
  // Records the call and says which errno it must fail with, if any.
  std::optional<int> enter(FsCall call, const std::string& name,
                           const std::vector<std::filesystem::path>& paths);

  files::LocalFs& real_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
  std::vector<Armed> faults_;       // guarded by mutex_
  std::size_t delivered_ = 0;       // guarded by mutex_
  std::function<void(const std::string&)> hook_;
};

}  // namespace ombrix::testing
