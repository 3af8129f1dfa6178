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

#include "base/app_error.hpp"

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
  std::optional<std::int64_t> local_mtime;          // seconds since the Unix epoch
  std::optional<std::string> remote_etag = {};      // as the drive wrote it, "W/" included
  std::optional<std::int64_t> local_mtime_ns = {};  // nanoseconds since the Unix epoch
  std::optional<std::int64_t> local_ctime_ns = {};  // nanoseconds since the Unix epoch
  std::optional<std::int64_t> local_inode = {};

  bool operator==(const BaseEntry&) const = default;
};

// One change of a group written in one transaction: a row inserted or replaced (Put), or the row
// of entry.path and the rows below it removed (Forget, which looks at entry.path only).
struct BaseChange {
  enum class Kind { Put, Forget };
  Kind kind = Kind::Put;
  BaseEntry entry;
};

// The side that would lose the files of a set of held deletions.
enum class HeldSide { Local, Remote };
// "local" or "remote".
std::string_view to_string(HeldSide side);

// Deletions a pass held back (mass-deletion guard) until the user confirms them: the drive paths,
// sorted, and whether the user confirmed exactly this set.
struct HeldDeletions {
  std::vector<std::string> paths;
  bool approved = false;

  bool operator==(const HeldDeletions&) const = default;
};

class StateDb {
 public:
  // Creates the file's missing folders (Other "création de {} : {}"), opens or creates the file
  // with a 5-second busy timeout, switches it to WAL and creates the table. Rows of an existing
  // file are kept: a table made by an earlier version gets the columns it lacks (remote_etag,
  // local_mtime_ns, local_ctime_ns, local_inode), NULL in its rows. Database failures are State
  // errors carrying SQLite's text.
  // The file is checked on opening (SQLite's quick check, and the columns of `entries`).
  static Result<StateDb> open(const std::filesystem::path& file);
  // As open, but a file that SQLite reports corrupt or not a database, or whose table `entries`
  // lacks our columns, is renamed "<file>.broken-<UTC stamp>" (with its -wal and -shm files), a
  // warning names both, and a new database is made in its place. Other failures (a folder that
  // cannot be created, a file that cannot be opened) are returned as open returns them.
  static Result<StateDb> open_or_replace(const std::filesystem::path& file);

  // True when no row is recorded: nothing was ever agreed (or everything was forgotten).
  Result<bool> is_empty() const;
  // Every row, in no particular order.
  Result<std::vector<BaseEntry>> load_all() const;
  // At most `limit` rows whose path sorts after `after` (byte order, as std::string compares),
  // in path order: from "" on, one chunk after the other gives every row without holding all
  // of them at once.
  Result<std::vector<BaseEntry>> load_after(std::string_view after, std::size_t limit) const;
  // Inserts the row of entry.path, or replaces all its values.
  Status put(const BaseEntry& entry) const;
  Status put_folder(std::string_view path) const;
  // Deletes the row of the path and the rows below it (paths that start with it and "/"), matched
  // byte for byte, in one transaction: on failure no row is gone.
  Status forget(std::string_view path) const;
  // Applies the changes in their order, in one transaction: all are written or none.
  Status apply(const std::vector<BaseChange>& changes) const;
  // Deletes every row and starts a new generation of the database.
  Status clear() const;

  // How many times clear() ran on this connection.
  std::uint64_t generation() const;
  // A handle on the same connection tied to the current generation: once clear() has run, its
  // put, put_folder and forget change nothing and fail with State "la base a été effacée pendant
  // la passe". A pass writes through such a handle, so that bases of a folder or zone the user
  // has just left never come back.
  StateDb pinned() const;

  // The held deletions of one side (no paths when none are held).
  Result<HeldDeletions> held_deletions(HeldSide side) const;
  // Replaces the side's held set with these paths, not confirmed; no paths: nothing held.
  Status hold_deletions(HeldSide side, const std::vector<std::string>& paths) const;
  // Confirms every held set as it stands: the next pass that finds the same set carries it out.
  Status approve_held_deletions() const;
  // Forgets the bases of every held path and of the folders above it, and the held sets, in one
  // transaction: the next pass sees those files as new on the side that still holds them and
  // copies them back to the other.
  Status restore_held_deletions() const;

  // The file this handle was opened on.
  const std::filesystem::path& file() const;

  // Two handles are equal when they share one connection.
  bool operator==(const StateDb& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit StateDb(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // open, saying whether a failure came from a damaged file.
  static Result<StateDb> open_checked(const std::filesystem::path& file, bool& damaged);
  // The pinned generation's check, with the connection's mutex held.
  Status check_generation() const;

  std::shared_ptr<Impl> impl_;
  std::optional<std::uint64_t> pinned_;  // the generation writes are tied to, if any
};

}  // namespace ombrix::state
