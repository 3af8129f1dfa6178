/*
 * Wraps a real LocalFs so that every call first passes through enter(), which logs a text record
 * of the call, runs the optional hook and checks the armed faults. A fault whose operation matches
 * and whose glob matches one of the call's paths counts that call; from its nth count on it hands
 * back its errno, up to its limit. Each wrapper then turns the errno into an AppError, as the real
 * implementation would, instead of forwarding the call. read_folder also wraps each folder entry
 * so that looking at the entry goes through the same check as an lstat of its full path.
 */
#include "support/faulty_fs.hpp"

#include <fcntl.h>
#include <fnmatch.h>

#include <functional>
#include <utility>

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

// The error of a failed call, made as the real implementation makes its own.
AppError fault_of(int error, LocalOp op, const fs::path& path) {
  return AppError::local(error, op, path.string());
}

bool matches(const std::string& pattern, const fs::path& path) {
  // With no FNM_PATHNAME flag, '*' also matches '/', so "*.ombrix-part" matches a part file at any
  // depth.
  return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

}  // namespace

void FaultyFs::inject(Fault fault) {
  std::scoped_lock lock(mutex_);
  faults_.push_back(Armed{std::move(fault)});
}

void FaultyFs::clear_faults() {
  std::scoped_lock lock(mutex_);
  // Removing the faults also drops their counts; faults injected later start counting from zero.
  faults_.clear();
}

std::vector<std::string> FaultyFs::calls() const {
  std::scoped_lock lock(mutex_);
  return calls_;
}

std::size_t FaultyFs::failures_delivered() const {
  std::scoped_lock lock(mutex_);
  return delivered_;
}

void FaultyFs::clear_calls() {
  std::scoped_lock lock(mutex_);
  calls_.clear();
}

void FaultyFs::set_hook(std::function<void(const std::string& record)> hook) {
  hook_ = std::move(hook);
}

std::optional<int> FaultyFs::enter(FsCall call, const std::string& name,
                                   const std::vector<fs::path>& paths) {
  // The record is the call's name followed by each path, space-separated, for example "rename
  // /r/a.part /r/a".
  std::string record = name;
  for (const fs::path& path : paths) record += " " + path.string();
  // The hook runs before the lock is taken, so it may block or call back into this object without
  // deadlocking.
  if (hook_) hook_(record);
  std::scoped_lock lock(mutex_);
  calls_.push_back(std::move(record));
  // Faults are tried in the order injected and the first one that fires ends the scan, so faults
  // after it do not count this call.
  for (Armed& armed : faults_) {
    if (armed.fault.call != call) continue;
    bool any = false;
    for (const fs::path& path : paths) any = any || matches(armed.fault.pattern, path);
    if (!any) continue;
    ++armed.seen;
    // Example with nth 3 and times 1: the first two matching calls pass, the third fails, and
    // every later one passes again; a fault whose limit is used up keeps counting and lets later
    // faults be tried.
    if (armed.seen < armed.fault.nth) continue;
    if (armed.fault.times && armed.delivered >= *armed.fault.times) continue;
    ++armed.delivered;
    ++delivered_;
    return armed.fault.error;
  }
  return std::nullopt;
}

Result<files::LocalFile> FaultyFs::open(const fs::path& path, int flags, mode_t mode) {
  if (auto error = enter(FsCall::Open, "open", {path})) {
    // An open with O_CREAT is reported as a failed create, any other open as a failed open.
    return fault_of(*error, (flags & O_CREAT) != 0 ? LocalOp::Create : LocalOp::Open, path);
  }
  return real_.open(path, flags, mode);
}

Result<std::size_t> FaultyFs::read(files::LocalFile& file, char* buffer, std::size_t size) {
  if (auto error = enter(FsCall::Read, "read", {file.path})) {
    return fault_of(*error, LocalOp::Read, file.path);
  }
  return real_.read(file, buffer, size);
}

Status FaultyFs::write(files::LocalFile& file, std::string_view bytes) {
  if (auto error = enter(FsCall::Write, "write", {file.path})) {
    // A full disk takes part of the bytes before it refuses the rest, as a real one does.
    (void)real_.write(file, bytes.substr(0, bytes.size() / 2));
    return fault_of(*error, LocalOp::Write, file.path);
  }
  return real_.write(file, bytes);
}

Status FaultyFs::rewind(files::LocalFile& file) {
  // A failed seek is reported as a read failure.
  if (auto error = enter(FsCall::Rewind, "lseek", {file.path})) {
    return fault_of(*error, LocalOp::Read, file.path);
  }
  return real_.rewind(file);
}

Status FaultyFs::start_writeback(files::LocalFile& file, std::uint64_t offset,
                                 std::uint64_t length) {
  if (auto error = enter(FsCall::StartWriteback, "sync_file_range", {file.path})) {
    return fault_of(*error, LocalOp::Flush, file.path);
  }
  return real_.start_writeback(file, offset, length);
}

Status FaultyFs::flush(files::LocalFile& file, files::FlushKind kind) {
  const char* name = kind == files::FlushKind::Full ? "fsync" : "fdatasync";
  if (auto error = enter(FsCall::Flush, name, {file.path})) {
    return fault_of(*error, LocalOp::Flush, file.path);
  }
  return real_.flush(file, kind);
}

Status FaultyFs::flush_file_system(files::LocalFile& file) {
  if (auto error = enter(FsCall::FlushFileSystem, "syncfs", {file.path})) {
    return fault_of(*error, LocalOp::Flush, file.path);
  }
  return real_.flush_file_system(file);
}

Status FaultyFs::close(files::LocalFile& file) {
  if (auto error = enter(FsCall::Close, "close", {file.path})) {
    // The descriptor is reset even though the call reports failure.
    file.fd.reset();
    return fault_of(*error, LocalOp::Flush, file.path);
  }
  return real_.close(file);
}

Result<struct stat> FaultyFs::stat(files::LocalFile& file) {
  if (auto error = enter(FsCall::Stat, "fstat", {file.path})) {
    return fault_of(*error, LocalOp::Stat, file.path);
  }
  return real_.stat(file);
}

Result<std::optional<struct stat>> FaultyFs::lstat(const fs::path& path) {
  if (auto error = enter(FsCall::Lstat, "lstat", {path})) {
    return fault_of(*error, LocalOp::Stat, path);
  }
  return real_.lstat(path);
}

Result<std::optional<struct stat>> FaultyFs::stat_path(const fs::path& path) {
  if (auto error = enter(FsCall::StatPath, "stat", {path})) {
    return fault_of(*error, LocalOp::Stat, path);
  }
  return real_.stat_path(path);
}

Status FaultyFs::rename_no_replace(const fs::path& from, const fs::path& to) {
  if (auto error = enter(FsCall::RenameNoReplace, "rename_noreplace", {from, to})) {
    // Either path can match the pattern, but the error always names the destination.
    return fault_of(*error, LocalOp::Rename, to);
  }
  return real_.rename_no_replace(from, to);
}

Status FaultyFs::rename(const fs::path& from, const fs::path& to) {
  if (auto error = enter(FsCall::Rename, "rename", {from, to})) {
    return fault_of(*error, LocalOp::Rename, to);
  }
  return real_.rename(from, to);
}

Status FaultyFs::remove(const fs::path& path) {
  if (auto error = enter(FsCall::Remove, "unlink", {path})) {
    return fault_of(*error, LocalOp::Remove, path);
  }
  return real_.remove(path);
}

Status FaultyFs::remove_folder(const fs::path& path) {
  if (auto error = enter(FsCall::RemoveFolder, "rmdir", {path})) {
    return fault_of(*error, LocalOp::Remove, path);
  }
  return real_.remove_folder(path);
}

Status FaultyFs::make_folder(const fs::path& path, mode_t mode) {
  if (auto error = enter(FsCall::MakeFolder, "mkdir", {path})) {
    return fault_of(*error, LocalOp::MakeFolder, path);
  }
  return real_.make_folder(path, mode);
}

Result<std::vector<std::string>> FaultyFs::list(const fs::path& folder) {
  if (auto error = enter(FsCall::List, "list", {folder})) {
    return fault_of(*error, LocalOp::List, folder);
  }
  return real_.list(folder);
}

namespace {

// An entry of the real folder, its look recorded and open to faults as an lstat of its path.
class FaultyEntry final : public files::FolderEntry {
 public:
  FaultyEntry(const files::FolderEntry& real, fs::path path,
              std::function<std::optional<int>(const fs::path&)> enter)
      : real_(real), path_(std::move(path)), enter_(std::move(enter)) {}
  std::string_view name() const override { return real_.name(); }
  Result<std::optional<struct stat>> look() const override {
    // The entry's full path goes through the same lstat check, so an lstat fault on that path also
    // fails the look at the entry.
    if (auto error = enter_(path_)) return fault_of(*error, LocalOp::Stat, path_);
    return real_.look();
  }

 private:
  // Refers to the real entry, so a FaultyEntry is only valid during the visit call that receives
  // it.
  const files::FolderEntry& real_;
  fs::path path_;
  std::function<std::optional<int>(const fs::path&)> enter_;
};

}  // namespace

Status FaultyFs::read_folder(const fs::path& folder, const files::FolderVisitor& visit) {
  // Shares the List fault and record with list(), so one List fault fails both ways of reading a
  // folder.
  if (auto error = enter(FsCall::List, "list", {folder})) {
    return fault_of(*error, LocalOp::List, folder);
  }
  const auto enter_look = [this](const fs::path& path) {
    // enter takes the lock only per look, and the real read_folder runs without it, so the visitor
    // may make other calls on this object.
    return enter(FsCall::Lstat, "lstat", {path});
  };
  return real_.read_folder(folder, [&](const files::FolderEntry& entry) {
    // The real entry's name is joined to the folder, so faults and records use the full path of
    // the entry.
    return visit(FaultyEntry(entry, folder / std::string(entry.name()), enter_look));
  });
}

Result<long> FaultyFs::file_system_type(const fs::path& path) {
  if (auto error = enter(FsCall::FileSystemType, "statfs", {path})) {
    return fault_of(*error, LocalOp::Stat, path);
  }
  return real_.file_system_type(path);
}

Result<std::uint64_t> FaultyFs::free_space(const fs::path& path) {
  if (auto error = enter(FsCall::FreeSpace, "free_space", {path})) {
    return fault_of(*error, LocalOp::Stat, path);
  }
  return real_.free_space(path);
}

}  // namespace ombrix::testing
