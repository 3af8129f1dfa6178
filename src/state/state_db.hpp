// StateDb: the handle of one space's state database, which remembers for every item of the zone
// the last state on which the drive and the sync root agreed (`BaseEntry`). A copy is a new
// reference to the same SQLite connection; AppState holds one, and each sync pass takes its own
// for its whole duration. Safe from any thread: one mutex serialises the operations, each held
// only while its statements run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.hpp"

namespace ombrix::state {

// One row of the table `entries`. A folder has is_dir true and every other value empty; a file's
// local_size and local_mtime are both present or both empty.
//
// The last four values make "changed" exact where whole seconds and sizes cannot (an edit in the
// same second at the same size): the drive's entity tag, and the local file's modification and
// change times in nanoseconds and its inode. They are empty in rows written before they existed,
// and then the pass compares sizes and seconds only.
struct BaseEntry {
  std::string path;  // drive path, percent-decoded, no trailing "/"
  bool is_dir = false;
  std::optional<std::int64_t> remote_size;
  std::optional<std::int64_t> remote_mtime;  // seconds since the Unix epoch
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime;     // seconds since the Unix epoch
  std::optional<std::string> remote_etag;      // as the drive wrote it, "W/" included
  std::optional<std::int64_t> local_mtime_ns;  // nanoseconds since the Unix epoch
  std::optional<std::int64_t> local_ctime_ns;  // nanoseconds since the Unix epoch
  std::optional<std::int64_t> local_inode;

  bool operator==(const BaseEntry&) const = default;
};

// The LIKE pattern that matches every path strictly below `path`: "\", "%" and "_" escaped with
// "\" (in that order), then "/%".
std::string below_pattern(std::string_view path);

class StateDb {
 public:
  // Creates the file's missing folders (Other "création de {} : {}"), opens or creates the file
  // with a 5-second busy timeout, switches it to WAL and creates the table. Rows of an existing
  // file are kept: a table made by an earlier version gets the columns it lacks (remote_etag,
  // local_mtime_ns, local_ctime_ns, local_inode), NULL in its rows. Database failures are State
  // errors carrying SQLite's text.
  static Result<StateDb> open(const std::filesystem::path& file);

  // Every row, in no particular order.
  Result<std::vector<BaseEntry>> load_all() const;
  // Inserts the row of entry.path, or replaces all its values.
  Status put(const BaseEntry& entry) const;
  Status put_folder(std::string_view path) const;
  // Deletes the row of the path and the rows below it. SQLite's LIKE ignores the case of ASCII
  // letters, so rows below a path that differs only in case go too; the row of the path itself
  // is matched exactly. The two deletions are not one transaction.
  Status forget(std::string_view path) const;
  // Deletes every row.
  Status clear() const;

  // The file this handle was opened on.
  const std::filesystem::path& file() const;

  // Two handles are equal when they share one connection.
  bool operator==(const StateDb& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit StateDb(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<Impl> impl_;
};

}  // namespace ombrix::state
