// The sync root as a pass sees and changes it: the scan that lists it by drive path, the check
// that an item is still what the scan saw, and folder creation that never follows a symbolic
// link. Stateless functions used by the one pass in progress; they touch only the sync root
// given to them and are safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "files/local_fs.hpp"

namespace ombrix::sync {

// One item found by the scan: a regular file (its size, modification time, change time and
// inode) or a folder (only is_dir). Whole seconds are what the decisions used before the base
// kept the exact values; the nanosecond times and the inode tell an edit made in the same second
// at the same size, and a renamed file from a new one.
struct LocalEntry {
  std::uint64_t size = 0;   // bytes; 0 for a folder
  std::uint64_t mtime = 0;  // whole seconds since the Unix epoch; 0 for a folder or before it
  bool is_dir = false;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  std::int64_t ctime_ns = 0;  // change time (metadata or content), nanoseconds since the epoch
  std::uint64_t inode = 0;

  bool operator==(const LocalEntry&) const = default;
};

// Scanned items keyed by drive path.
using LocalMap = std::map<std::string, LocalEntry>;

// The drive path of an item of the sync root: the zone (without its trailing "/"), then "/" and
// each component of the item's path relative to the root.
std::string key_of(std::string_view zone, std::string_view relative);

// Walks the sync root and records every folder and regular file under it, keyed by drive path.
// Symbolic links are never followed (a link, socket or device is skipped), an ignored name is
// skipped with everything below it, an entry removed between the listing and the look at its
// metadata is skipped, and so is a name that is not UTF-8 (it has no drive path that maps back to
// it). The root itself is not recorded. A folder that cannot be opened or read, or an entry whose
// metadata cannot be read for another reason, ends the scan with AppError::local (the folder or
// the entry): a partial scan would read as local deletions. When `part_files` is given,
// the regular files whose name ends in kPartSuffix (download part files) are added to it. Every
// look at the disk goes through `fs`.
Result<LocalMap> scan_local(const std::filesystem::path& root, std::string_view zone,
                            std::vector<std::filesystem::path>* part_files = nullptr,
                            files::LocalFs& fs = files::posix_fs());

// A folder the scan must not enter, known by its device and inode wherever it shows up (a bind
// mount or a second name of it counts too).
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// The identities of the folders that exist among `folders` (links followed).
std::vector<FolderId> folder_ids_of(const std::vector<std::filesystem::path>& folders,
                                    files::LocalFs& fs = files::posix_fs());

// Folders a scan leaves out: such a folder is neither recorded nor entered, and its key is added
// to `met` (when given) so that the caller leaves it alone on both sides.
struct ScanFence {
  std::vector<FolderId> folders;
  std::vector<std::string>* met = nullptr;
};

// An item below the root that the scan could not read: a folder it could not list (its key, the
// folder itself having been given as found), or an entry whose metadata it could not read.
struct UnreadItem {
  std::string key;
  AppError error;  // AppError::local: List of the folder, or Stat of the entry
};

// scan_local giving each item to `found` as it is met (in no particular order) instead of
// gathering a map: the caller keeps what it needs, as it needs it. When `unread` is given, a
// folder below the root that cannot be read, or an entry whose metadata cannot be read, is added
// to it and the scan goes on with the rest; the caller must then leave what lies at or below each
// such key alone, since its contents are unknown (the root itself that cannot be read still ends
// the scan).
using ScanVisitor = std::function<void(std::string&& key, const LocalEntry& entry)>;
Status scan_local_each(const std::filesystem::path& root, std::string_view zone,
                       const ScanVisitor& found,
                       std::vector<std::filesystem::path>* part_files = nullptr,
                       const ScanFence* fence = nullptr, std::vector<UnreadItem>* unread = nullptr,
                       files::LocalFs& fs = files::posix_fs());

// The scan's view of lstat() metadata: a folder, a regular file, or nothing for anything else.
std::optional<LocalEntry> entry_of(const struct stat& info);

// The values a base records for a local file: size, times and inode of a regular file whose
// time is not before the epoch, nothing otherwise.
std::optional<LocalEntry> base_values_of(const struct stat& info);

// True when the path (examined without following a symbolic link) is still what the scan saw:
// absent when `seen` is empty, the same kind otherwise and, for a file, the same size, times
// (to the nanosecond) and inode. Anything unreadable counts as changed.
bool still_as_scanned(const std::filesystem::path& path, const std::optional<LocalEntry>& seen,
                      files::LocalFs& fs = files::posix_fs());

// What ensure_folder found or made.
enum class FolderResult {
  Existed,  // already a real folder
  Created,  // created now (with any missing parent)
  Blocked,  // something else is in the way at or above the path: a file or a symbolic link
};

// Makes `path`, which lies below `root`, a real folder, creating what is missing component by
// component with permission bits 0777 before the process's mask. Never goes through a symbolic
// link below the root, so nothing is ever created outside the sync root. Failure to look or to
// create: AppError::local (stat or make folder) of the folder. Every step goes through `fs`.
Result<FolderResult> ensure_folder(const std::filesystem::path& root,
                                   const std::filesystem::path& path,
                                   files::LocalFs& fs = files::posix_fs());

}  // namespace ombrix::sync
