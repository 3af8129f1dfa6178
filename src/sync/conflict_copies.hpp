// The conflict copies present in the sync root, and the user's answer to one of them: keep the
// copy, keep the original, or keep both under a new name. Nothing here deletes a file: a version
// set aside goes to the trash, and the next sync pass carries the result to the drive. Stateless
// functions over the sync root, safe from any thread (a pass running meanwhile only acts on a
// local file still as its scan saw it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "files/local_fs.hpp"
#include "platform/trash.hpp"

namespace ombrix::sync {

// One copy, with what its name says (parse_conflict_copy_name).
struct ConflictCopy {
  std::string path;           // drive path of the copy
  std::string original_path;  // drive path of the file it was set aside from
  std::string device;         // the device label in its name
  std::int64_t time = 0;      // the minute in its name, whole seconds since the epoch
  std::uint64_t size = 0;     // bytes of the local copy

  bool operator==(const ConflictCopy&) const = default;
};

// Every regular file of the sync root whose name reads as a conflict copy, by drive path. The
// root is walked as a pass scans it (no link followed, ignored names skipped), through `local`;
// its errors.
Result<std::vector<ConflictCopy>> find_conflict_copies(const std::filesystem::path& root,
                                                       std::string_view zone,
                                                       files::LocalFs& local = files::posix_fs());

enum class KeepVersion {
  Copy,      // the copy takes the original's name; the original goes to the trash
  Original,  // the copy goes to the trash
  Both,      // the copy is renamed to a name the user chose
};

// Answers the copy at drive path `copy_path` and returns the drive path of the file that carries
// the kept version. `name` is used with Both only: one plain name (not empty, no "/", not "." or
// "..", not a name the mirror ignores) that nothing in the folder holds yet. Refused with Other
// and a French sentence, nothing changed: a path outside the zone, a copy that is not a conflict
// copy's regular file in the sync root, an original that is a folder (Copy) or missing
// (Original), and a trash that cannot take the file (no trash for this folder). A rename that
// fails after the original went to the trash leaves the copy in place and the original in the
// trash. Other failures of the disk: AppError::local. Looks and renames go through `local`.
Result<std::string> resolve_conflict_copy(const std::filesystem::path& root, std::string_view zone,
                                          platform::Trash& trash, std::string_view copy_path,
                                          KeepVersion keep, std::string_view name = {},
                                          files::LocalFs& local = files::posix_fs());

}  // namespace ombrix::sync
