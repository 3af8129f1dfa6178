// The group commit of a sync pass: the bases of finished actions wait here until every local
// file the group wrote is on the disk, and are then written in one transaction. Owned by the one
// pass in progress and used from one thread at a time (the thread that finishes actions).
//
// A download's part file is complete but not yet renamed when it joins the group. commit():
//   1. makes the part files' bytes durable (MakeDurable, `files`);
//   2. renames each part file onto its target, unless the target is no longer what the scan saw
//      (the user saved, created or removed it meanwhile: the part file goes, no base);
//   3. makes the names durable: the renames, and the folders created and files removed while the
//      group was open (MakeDurable, `folders`);
//   4. writes every base change of the group, in the order they were added, in one transaction;
//   5. tells each download how it ended.
// So a base is never written before its action is on the disk, and a crash or a power cut
// anywhere leaves at most this group without bases: its downloads are either absent or complete
// under their names (never empty or partial), which the next pass finds identical to the drive.
//
// commit_in_background() runs steps 1 to 4 on a thread of their own while the pass fills the
// next group, so that transfers go on during the syncs; one commit runs at a time, and step 5
// happens on the pass's thread when it next commits or waits. The group being filled has no
// file renamed into place yet, so a crash still leaves at most the committing group without bases.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "files/local_fs.hpp"
#include "state/state_db.hpp"
#include "sync/local_tree.hpp"
#include "sync/own_writes.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

// A group is committed once it holds this many finished actions, or has been open this long.
inline constexpr std::size_t kGroupActions = 256;
inline constexpr std::chrono::milliseconds kGroupTime{200};

// What must reach the disk before a group's bases are written: the bytes of `files`, and the
// entries (names) of `folders`. All lie on the file system of `root`.
struct DurableRequest {
  std::filesystem::path root;
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
};

// Makes a request durable; a failure is AppError::local (flush) of the item that failed.
using MakeDurable = std::function<Status(const DurableRequest&)>;

// fdatasync of each file and fsync of each folder when they are few, otherwise one syncfs of
// the root's file system (which costs one journal commit, however many files it covers) where
// syncfs is known to reach the disk (files/flush_trust.hpp), plus each item that lies on
// another file system. Where it is not (FUSE, network and unknown file systems) every file and
// folder is synced itself, however many. Every call goes through `fs`.
Status make_durable(const DurableRequest& request, files::LocalFs& fs = files::posix_fs());

// A download whose bytes sit complete in its part file, to be renamed onto `target`.
struct PendingDownload {
  std::filesystem::path part;
  std::filesystem::path target;
  webdav::RemoteEntry entry;          // the listing entry fetched: the base's remote values
  std::optional<LocalEntry> seen;     // what the scan saw at the target (nothing: no file)
  std::optional<LocalEntry> written;  // the part file once complete
};

// How a download of the group ended once committed.
enum class Placement { Placed, LocalChanged };
using PlacementDone = std::function<void(Result<Placement>)>;

class CommitGroup {
 public:
  using Clock = std::chrono::steady_clock;

  // `durable` none: make_durable through `fs`. `own_writes`, when given, learns each file renamed
  // into place. The renames, removals and looks at the disk go through `fs` (none: posix_fs()).
  CommitGroup(state::StateDb state, std::filesystem::path root, MakeDurable durable = {},
              OwnWrites* own_writes = nullptr, files::LocalFs* fs = nullptr);
  // Waits for a commit in progress. Pending part files of a group never committed are removed
  // (the target stays as it was); no `done` is called.
  ~CommitGroup();
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  void put(state::BaseEntry base);
  void put_folder(const std::string& path);
  void forget(const std::string& path);
  // A name was created or removed in `folder` (a folder made, a file deleted or set aside).
  void touched(const std::filesystem::path& folder);
  // A download to rename into place at the commit, which then writes its base (at this point in
  // the order of changes) and calls `done` (after the transaction).
  void place(PendingDownload download, PlacementDone done);
  // One more action finished; starts the group's clock at its first.
  void finished_action();
  // The group holds kGroupActions actions or has been open for kGroupTime.
  bool due() const;
  // When the group falls due by its age alone; none while it holds no finished action. A pass
  // waiting for its transfers wakes up then, so that what has landed is committed on this
  // schedule and never waits for a transfer still under way.
  std::optional<Clock::time_point> due_at() const;
  bool empty() const { return filling_.changes.empty() && filling_.touched.empty(); }

  // Waits for a commit in progress (below), then steps 1 to 5 above here. A download that cannot
  // be renamed is told its error and the others go on. On a failure of steps 1, 3 or 4 nothing of
  // that group is written to the database, no `done` of it is called, its unplaced part files are
  // removed, and the error is returned: the next pass looks at those items again. The group is
  // empty afterwards in every case.
  Status commit();
  // Waits for a commit in progress (its step 5, or its error), then starts steps 1 to 4 of what
  // the group holds on a thread of its own and empties the group.
  Status commit_in_background();
  // Waits for a commit in progress: step 5 of its downloads, or its error as commit() tells it.
  Status wait();

 private:
  struct Change {
    state::BaseChange base;
    std::optional<std::size_t> download;  // index in Batch::downloads; the base is made at commit
  };
  struct Download {
    PendingDownload pending;
    PlacementDone done;
    std::optional<Result<Placement>> outcome;
  };
  // What one commit writes, taken out of the group.
  struct Batch {
    std::vector<Change> changes;
    std::vector<Download> downloads;
    std::vector<std::filesystem::path> touched;
  };

  Batch take();
  // Steps 1 to 4. Touches nothing of the group but its settings: safe on another thread.
  Status write(Batch& batch) const;
  Status place_all(Batch& batch, std::vector<std::filesystem::path>& folders) const;
  // Removes the part files left unplaced and, after a commit that succeeded, tells each download.
  void conclude(Batch& batch, bool committed) const;

  state::StateDb state_;
  std::filesystem::path root_;
  MakeDurable durable_;
  OwnWrites* own_writes_;
  files::LocalFs& fs_;
  Batch filling_;
  std::size_t actions_ = 0;
  std::optional<Clock::time_point> opened_;
  // The commit in progress on its own thread, and what it writes.
  std::unique_ptr<Batch> committing_;
  std::future<Status> committed_;
};

}  // namespace ombrix::sync
