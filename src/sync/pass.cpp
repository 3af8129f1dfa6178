// One sync pass, in this order (any error not handled below ends the pass at once and leaves
// whatever was already done in place):
//
//   1. Owner marker  check_owner on the sync root: a marker of another account or zone ends the
//                    pass with WrongOwner before anything is listed or changed. A root without a
//                    marker while bases are recorded is not the mirror they describe (a disk not
//                    mounted, a folder emptied by another tool): WrongOwner too, and no marker is
//                    written. Only a first pass (no bases) or an adoption writes one, and a pass
//                    with bases rewrites a marker that is there but unreadable (a power cut while
//                    an older version wrote it without flushing).
//   2. Remote walk   one PROPFIND "Depth: infinity" of the zone where the drive allows it
//                    (depthInfinityListing), otherwise PROPFIND depth 1 folder by folder from
//                    the zone, as many at once as the pass's pace lets through (its requests,
//                    listings and transfers alike, share one webdav::RequestPace); the same
//                    entries either way. Ignored names dropped (and not descended). The
//                    zone answering NotFound is an empty zone on a first pass and an error
//                    otherwise. A subfolder that cannot be listed (gone meanwhile, refused) is left
//                    as it is on both sides for this pass. A listing the client does not trust (no
//                    207, no entry for the folder itself, refused properties, one path listed twice
//                    with different values) ends the pass before anything changes. Two spellings of
//                    one path are one entry. A folder the user left out is listed as its own
//                    entry and not entered; what lies there is left alone on both sides as below
//                    an unlisted folder, and its bases are forgotten at the end of step 9 (taking
//                    it in again then finds both sides new: nothing is deleted, differing files
//                    keep both versions).
//                    On a first pass (no base anywhere), small files listed with nothing at their
//                    local path are fetched while the walk goes on, into their part files
//                    (sync/prefetch.hpp); the walk waits for those under way once it is over, so
//                    the scan finds them as they stay. Execution takes such a file in place of
//                    its GET only when the plan downloads that path at the version fetched;
//                    every part file not taken is removed when the pass ends, however it ends.
//   3. Root check    a sync root that disappeared meanwhile ends the pass ("Dossier local
//                    introuvable").
//   4. Local scan    scan_local_each: folders and regular files, no symbolic link followed,
//                    ignored names skipped with everything below them, the fenced folders
//                    (the program's own, other spaces' roots) left alone on both sides as an
//                    unlisted drive folder is. A folder below the root that
//                    cannot be read, or an item whose metadata cannot be, is listed among the
//                    failures and left alone on both sides the same way (its unknown content
//                    must not read as deletions). Part files left by an earlier pass that was
//                    killed are removed.
//   5-8. Plan        one sweep over the listing, the scan and the bases (read in path order a
//                    chunk at a time, never all at once) feeds a PlanBuilder: the decision table
//                    per file, local renames turned into moves, and the six folder lists
//                    (sync/plan.hpp). Files modified within kSettleTime, drive files listed
//                    without an entity tag within their own second (sync/drive_settle.hpp), and
//                    what lies at or below a drive folder that could not be listed, are left out
//                    of it for this pass.
//                    Then the deletion guard: a side that would lose all its files, or most of
//                    many, keeps them until the user confirms that set (held_deletions in the
//                    state database). The plan's size (file actions, bytes to move) is logged
//                    and given to the progress.
//   9. Execution     folders to record; local folders to create (parents first); drive folders
//                    to create (parents first); the file actions started in key order (several
//                    transfers at once, each settled as it ends); local folders to remove
//                    (children first); drive folders to delete (children first); bases to
//                    forget. Then the summary is returned.
//
// Steps 1 to 8 change nothing but the owner marker, and on a first pass the prefetch's part files
// and the folders made for them (nothing that was there is touched; what execution does not take
// is removed). Invariants of step 9:
//   - A base is written (or forgotten) only once its action is on the disk. Finished actions
//     join a group (sync/commit_group.hpp) of up to kGroupActions actions or kGroupTime of work;
//     the group's files are made durable together, then its bases written in one transaction.
//     The group keeps that schedule while a transfer is under way (a large file never holds
//     back the files that landed meanwhile), and holds only transfers that are over.
//     The group is committed before the folder steps (which look at what was skipped) and when
//     the pass ends, an error or a stop included. A pass cut short (killed, power cut) leaves at
//     most one group without bases: its files are absent or complete, and the next pass finds
//     them identical to the drive instead of making conflict copies.
//   - A file action answered Locked, or whose local file is no longer what the scan saw, is
//     skipped without a base change: the next pass finds it and decides again. A drive folder is
//     not deleted, nor a local folder's bases forgotten, while an item below it was skipped this
//     way, since that folder could hold the only copy of a file not yet fetched.
//   - An item that fails for a reason of its own (a name too long, a refused folder, a full
//     disk) is skipped the same way, listed in the summary's failures and sent as a "failed"
//     activity; the pass goes on.
//     Errors that concern every item (token refused, network, quota, state database) end it.
//   - Nothing local is replaced or removed unless it is still what the scan saw (downloads,
//     local deletions), and nothing is written through a symbolic link or outside the sync root
//     (local_path_of, ensure_folder).
//   - A MOVE refused because its target appeared on the drive is not replaced by a PUT over
//     that target; any other refusal falls back to an upload of the new path and a DELETE of
//     the old one.
//   - No drive write lands on a version the pass has not seen: a PUT over a listed file, a
//     DELETE and a MOVE carry the entity tag of the listing, a PUT of a new file requires that
//     nothing be there. A refusal (412) skips the action (counted as deferred); the next pass
//     lists again and keeps both versions. A drive folder is deleted only when a fresh look
//     finds nothing but ignored names in it, and only in the version that look saw. Where the
//     listing gave no entity tag, or the drive ignores preconditions (a probe, once per host:
//     sync/precondition_probe.hpp), each PUT, DELETE and MOVE of a file is preceded by a fresh
//     depth-0 look, and a file no longer as listed is skipped the same way.
//   - Both sides new at the same size: the drive's bytes are fetched and compared, and the same
//     bytes are recorded as agreed instead of making a conflict copy.
#include "sync/pass.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "files/file_io.hpp"
#include "runtime/worker_pool.hpp"
#include "state/base_cursor.hpp"
#include "sync/commit_group.hpp"
#include "sync/drive_settle.hpp"
#include "sync/local_tree.hpp"
#include "sync/path_table.hpp"
#include "sync/plan.hpp"
#include "sync/precondition_probe.hpp"
#include "sync/prefetch.hpp"
#include "sync/remote_walk.hpp"
#include "sync/transfers.hpp"
#include "text/utf8.hpp"
#include "webdav/request_pace.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

// The sink of one file action: records go on to the pass's sink, and the bytes its transfers move
// are counted for the action in the pass's progress. One per action, used by that action alone.
// `between`, when given, runs after each progress record: an action that runs on the pass's own
// thread lets the pass commit its group on schedule while that action's transfer goes on.
class ActionSink final : public SyncSink {
 public:
  ActionSink(SyncSink& inner, PassProgress* progress, std::string path,
             std::function<void()> between = {})
      : inner_(inner), progress_(progress), path_(std::move(path)), between_(std::move(between)) {}
  void on_activity(const Activity& activity) override { inner_.on_activity(activity); }
  void on_progress(const Progress& progress) override {
    if (progress_ != nullptr) {
      // `done` counts from the start of each transfer; an action may make several (a comparison,
      // then a download, then an upload of a conflict copy), each starting again from zero.
      std::uint64_t& last = progress.direction == Direction::Down ? last_down_ : last_up_;
      const std::uint64_t delta = progress.done >= last ? progress.done - last : progress.done;
      last = progress.done;
      progress_->moved(path_, delta);
    }
    inner_.on_progress(progress);
    if (between_) between_();
  }

 private:
  SyncSink& inner_;
  PassProgress* progress_;
  const std::string path_;  // its own: a transfer's sink outlives the loop step that started it
  const std::function<void()> between_;
  std::uint64_t last_down_ = 0;
  std::uint64_t last_up_ = 0;
};

// Counts the transfers that are over, for the pass's thread to wait on whichever ends first (or
// until a deadline) rather than on one in particular. Workers call finished(); safe from any
// thread.
class Completions {
 public:
  void finished() {
    {
      std::scoped_lock lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  std::uint64_t count() const {
    std::scoped_lock lock(mutex_);
    return count_;
  }
  // Returns once more than `seen` transfers are over, or at `deadline` (none: no deadline).
  void wait(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto more = [&] { return count_ != seen; };
    if (deadline) {
      changed_.wait_until(lock, *deadline, more);
    } else {
      changed_.wait(lock, more);
    }
  }

 private:
  mutable std::mutex mutex_;  // guards count_
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// Hands records on to another sink one at a time: downloads running at once report from their
// own threads. Each file's records still come in order, from the one thread fetching it.
class SerialSink final : public SyncSink {
 public:
  explicit SerialSink(SyncSink& inner) : inner_(inner) {}
  void on_activity(const Activity& activity) override {
    std::scoped_lock lock(mutex_);
    inner_.on_activity(activity);
  }
  void on_progress(const Progress& progress) override {
    std::scoped_lock lock(mutex_);
    inner_.on_progress(progress);
  }

 private:
  SyncSink& inner_;
  std::mutex mutex_;  // held while the inner sink takes one record
};

// What became of one file action that did not fail.
enum class ActionResult { Done, Skipped };

// Whether an error stops the whole pass, or only the item it concerns.
bool concerns_whole_pass(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unauthorized:
    case ErrorKind::Network:
    case ErrorKind::QuotaExceeded:
    case ErrorKind::NotConnected:
    case ErrorKind::Keychain:
    case ErrorKind::State:
    case ErrorKind::WrongOwner:
      return true;
    case ErrorKind::ReadOnly:
    case ErrorKind::NotFound:
    case ErrorKind::AlreadyExists:
    case ErrorKind::MissingParent:
    case ErrorKind::Locked:
    case ErrorKind::Http:
    case ErrorKind::Protocol:
    case ErrorKind::Other:
    case ErrorKind::DiskFull:
    case ErrorKind::PermissionDenied:
    case ErrorKind::IoError:
    case ErrorKind::NameTooLong:
    case ErrorKind::LocalNotFound:
      return false;
  }
  return true;
}

// How many files each source holds, as the plan saw them: what the deletion guard weighs.
struct FileCounts {
  std::size_t remote = 0;
  std::size_t local = 0;
  std::size_t bases = 0;
};

AppError unreadable_name() { return AppError::other("Nom de fichier illisible (pas en UTF-8)"); }

AppError root_missing(const fs::path& root) {
  return AppError::other(fmt::format(
      "Dossier local introuvable : {}. La synchronisation est en pause tant qu'il n'est pas de "
      "retour.",
      root.string()));
}

// Only a root known to be missing counts as missing: one that cannot be looked at is there.
bool root_exists(files::LocalFs& fs, const fs::path& root) {
  const Result<std::optional<struct stat>> info = fs.stat_path(root);
  return !info || *info;
}

// The pace shared by a pass's listings and transfers: it starts at transfer_concurrency and
// widens up to the ceiling. Every drive is taken for plain HTTP/1.1 here (one connection per
// request in flight); a drive that multiplexes requests over one connection lifts that cap.
std::shared_ptr<webdav::RequestPace> pass_pace(const PassContext& context) {
  // Known from the drive's earlier answers (an earlier pass, the connection check).
  const bool multiplexed = context.client.multiplexed();
  std::size_t start = static_cast<std::size_t>(std::max(1, context.transfer_concurrency));
  std::size_t ceiling = start;
  if (context.request_ceiling > 0) {
    const auto setting = static_cast<std::size_t>(context.request_ceiling);
    ceiling = webdav::pace_ceiling(setting, multiplexed);
    start = std::min(start, ceiling);
    const std::size_t lifted = webdav::pace_ceiling(setting, true);
    if (!multiplexed && lifted > ceiling && context.client.base_url().starts_with("https:")) {
      // Not heard from over HTTP/2 yet (the first pass since the program started): the pass
      // starts within the HTTP/1.1 cap and lifts it once the drive's answers show multiplexing.
      // The unpaced copy of the client only asks its connections' protocol.
      return std::make_shared<webdav::RequestPace>(
          start, ceiling, lifted, [client = context.client] { return client.multiplexed(); });
    }
  } else if (!multiplexed) {
    start = std::min(start, webdav::kHttp1Connections);
    ceiling = start;
  }
  return std::make_shared<webdav::RequestPace>(start, ceiling);
}

// The threads that send a pass's requests of one kind: as many as its pace may ever let through.
std::size_t request_threads(const webdav::WebDavClient& client, std::size_t otherwise) {
  return client.pace() ? client.pace()->most() : otherwise;
}

class Pass {
 public:
  explicit Pass(const PassContext& context)
      : context_(context),
        serial_sink_(context.sink ? *context.sink : null_sink_),
        sink_(serial_sink_),
        fs_(context.local_fs != nullptr ? *context.local_fs : files::posix_fs()),
        group_(context.state, context.root, context.make_durable, context.own_writes.get(), &fs_) {}

  Result<PassSummary> run();

 private:
  Result<fs::path> local_path(std::string_view key) const {
    return local_path_of(context_.root, context_.zone, key);
  }
  std::optional<LocalEntry> scanned(const std::string& key) const {
    const LocalTable::Item* item = local_.find(key);
    if (item == nullptr) return std::nullopt;
    return item->value.entry();
  }
  // The drive's entry of a key the walk listed.
  webdav::RemoteEntry listed(const std::string& key) const { return remote_.find(key).value(); }
  void activity(ActivityKind kind, std::string_view key) { emit_activity(sink_, kind, key); }
  // The pass is about to change this local path, then has changed it: its events are not the
  // user's.
  void will_write(const fs::path& path) const {
    if (context_.own_writes) context_.own_writes->expect(path);
  }
  void wrote(const fs::path& path) const {
    if (context_.own_writes) context_.own_writes->record(path);
  }

  Status run_steps();
  // Commits the group of finished actions (sync/commit_group.hpp), after the one in progress.
  Status commit_group();
  // Starts committing the group of finished actions on its own thread, so that the next
  // transfers run during its syncs. Returns the error of the commit before it, or of one of its
  // downloads, as commit_group() does.
  Status start_commit();
  Status check_marker(bool bases_recorded);
  Status list_remote(bool bases_recorded);
  Status scan_local_tree();
  void remove_leftover_parts(const std::vector<fs::path>& parts);
  Result<Plan> plan_actions(FileCounts& counts);
  bool below_unlisted(std::string_view key) const;
  bool still_being_written(const LocalEntry& entry, const state::BaseEntry* base,
                           std::time_t now) const;
  Status guard_deletions(Plan& plan, const FileCounts& counts);
  // Records an item that could not be synced for a reason of its own; ends the pass (returns the
  // error) when the reason concerns every item.
  Status fail_item(const std::string& key, const AppError& error);
  // Gives the group a folder's base. Folders count as actions: a first pass over a large tree
  // makes thousands, and their bases must not all wait in memory for the file actions.
  Status record_folder(const std::string& key) {
    group_.put_folder(key);
    group_.finished_action();
    if (group_.due()) return start_commit();
    return ok();
  }
  Status create_local_folders(const std::vector<std::string>& keys);
  Status create_remote_folders(const std::vector<std::string>& keys);
  Status run_file_actions(const PlanEntries& plan);
  // The bytes a file action plans to move: what it downloads and what it uploads.
  std::uint64_t planned_bytes(const PlanEntry& entry) const;
  void count_plan(const PlanEntries& plan);
  // Counts or records what became of one action.
  Status settle_action(const PlanEntry& entry, const Result<ActionResult>& result);
  Result<ActionResult> run_action(const PlanEntry& entry, SyncSink& sink);
  Result<ActionResult> fetch_for_group(const std::string& key, const fs::path& target,
                                       const std::optional<LocalEntry>& seen, SyncSink& sink,
                                       std::function<void()> placed);
  Result<ActionResult> hand_to_group(const std::string& key,
                                     Result<std::optional<PendingDownload>> fetched,
                                     std::function<void()> placed);
  std::function<void()> count_download(const std::string& key) {
    return [this, key] {
      activity(ActivityKind::Downloaded, key);
      ++summary_.downloaded;
    };
  }
  Result<ActionResult> download_file(const std::string& key, SyncSink& sink);
  Result<ActionResult> upload_file(const std::string& key, SyncSink& sink);
  // Writes (through the group) and counts what an upload sent.
  Result<ActionResult> record_upload(const std::string& key, Result<SentUpload> sent);
  Result<ActionResult> resolve_conflict(const std::string& key, SyncSink& sink);
  Result<ActionResult> delete_local_file(const std::string& key);
  Result<ActionResult> delete_remote_file(const std::string& key);
  Result<ActionResult> move_file(const std::string& key, const std::string& from, SyncSink& sink);
  Result<ActionResult> send_file(const std::string& key, SyncSink& sink);
  ActionResult drive_changed(std::string_view key);
  webdav::Precondition seen_version(const std::string& key) const {
    const RemoteTable::Item* item = remote_.find_item(key);
    if (item == nullptr) return webdav::Precondition::absent();
    return webdav::Precondition::version(RemoteTable::etag_of(*item));
  }
  // Finds out, when the plan writes to the drive, whether the drive honours preconditions.
  Status learn_precondition_support(const Plan& plan);
  // Whether a write at `key` must first look at the drive's item again: the listing gave it no
  // entity tag to make a precondition of, or the drive ignores preconditions.
  bool must_look_again(const std::string& key) const;
  // True when the drive still holds at `key` what the listing saw there (nothing, where it saw
  // nothing): a depth-0 PROPFIND compared by kind, size, time and entity tag.
  Result<bool> drive_as_listed(const std::string& key) const;
  // must_look_again, then drive_as_listed: false when the drive changed since the listing.
  Result<bool> still_as_listed(const std::string& key) const {
    if (!must_look_again(key)) return true;
    return drive_as_listed(key);
  }
  // Sends the local file of `key` over what the listing saw there, once still_as_listed.
  Result<SentUpload> send_checked(const std::string& key, SyncSink& sink) const;
  // Gives the group the base of a finished upload (Done). One without the drive's values (a
  // version the drive listed without an entity tag within its own second, or no read-back) asks
  // for the next pass soon, which looks at the drive's side again once its second is over.
  void put_upload_base(std::string_view key, SentUpload& sent);
  Status remove_local_folders(const std::vector<std::string>& keys);
  Status delete_remote_folders(const std::vector<std::string>& keys);
  Result<ActionResult> delete_remote_folder(const std::string& key);
  bool skipped_below(const std::string& folder) const;

  const PassContext& context_;
  NullSink null_sink_;
  SerialSink serial_sink_;
  SyncSink& sink_;
  // Both are sorted by path once filled, then only read (downloads read them from their threads).
  RemoteTable remote_;
  LocalTable local_;
  PassSummary summary_;
  std::set<std::string> skipped_;      // keys of items skipped or left alone in this pass
  std::vector<std::string> unlisted_;  // drive folders whose listing failed
  files::LocalFs& fs_;                 // the local disk, as the context gives it
  // The bases of finished actions wait here until their files are on the disk.
  CommitGroup group_;
  // An error of a download told at a commit that ends the pass.
  std::optional<AppError> commit_error_;
  // Whether the drive refuses a write whose precondition is false (learn_precondition_support).
  bool honours_preconditions_ = true;
  // The downloads started during the walk of a first pass; none otherwise.
  std::optional<Prefetch> prefetch_;
  // The pass went on to record folders: those the prefetch made are kept.
  bool executing_ = false;
};

Result<PassSummary> Pass::run() {
  Status done = run_steps();
  // What was finished before an error or a stop is committed all the same.
  Status committed = commit_group();
  // Prefetched files the plan did not take are never left behind.
  if (prefetch_) prefetch_->discard(executing_);
  if (!done) return done.error();
  if (!committed) return committed.error();
  return std::move(summary_);
}

Status Pass::commit_group() {
  OMBRIX_TRY(group_.commit());
  if (commit_error_) return *std::exchange(commit_error_, std::nullopt);
  return ok();
}

Status Pass::start_commit() {
  OMBRIX_TRY(group_.commit_in_background());
  if (commit_error_) return *std::exchange(commit_error_, std::nullopt);
  return ok();
}

Status Pass::run_steps() {
  const state::StateDb& state = context_.state;

  Result<bool> no_bases = state.is_empty();
  if (!no_bases) return no_bases.error();

  // 1. Owner marker.
  OMBRIX_TRY(check_marker(!*no_bases));

  // With no base anywhere, a drive file listed with nothing at its local path can only be a
  // download: it may start before the walk is over.
  if (*no_bases && context_.prefetch_downloads) {
    PrefetchOptions options;
    options.root = context_.root;
    options.zone = context_.zone;
    options.width = request_threads(
        context_.client, static_cast<std::size_t>(std::max(1, context_.transfer_concurrency)));
    options.stop = context_.stop;
    options.fenced = context_.fenced_folders;
    options.excluded = context_.excluded_folders;
    prefetch_.emplace(context_.client, fs_, std::move(options));
  }

  // 2. Remote walk.
  OMBRIX_TRY(list_remote(!*no_bases));

  // 3. The sync root is still there.
  if (!root_exists(fs_, context_.root)) return root_missing(context_.root);

  // 4. Local scan.
  OMBRIX_TRY(scan_local_tree());

  // 5-8. Decisions.
  FileCounts counts;
  Result<Plan> planned = plan_actions(counts);
  if (!planned) return planned.error();
  Plan& plan = *planned;
  OMBRIX_TRY(guard_deletions(plan, counts));
  count_plan(plan.files);
  OMBRIX_TRY(learn_precondition_support(plan));

  // 9. Execution.
  if (context_.stop.stop_requested()) return webdav::interrupted_error();
  executing_ = true;
  for (const std::string& key : plan.folders.to_record) {
    if (prefetch_ && prefetch_->made_folder(key)) {
      // Made by this pass for a prefetched file: its name is made durable with the group, as a
      // folder the plan creates.
      if (Result<fs::path> path = local_path(key)) {
        group_.touched(path->parent_path());
        activity(ActivityKind::Folder, key);
      }
    }
    OMBRIX_TRY(record_folder(key));
  }
  OMBRIX_TRY(create_local_folders(plan.folders.create_local));
  OMBRIX_TRY(create_remote_folders(plan.folders.create_remote));
  OMBRIX_TRY(run_file_actions(plan.files));
  OMBRIX_TRY(remove_local_folders(plan.folders.remove_local));
  OMBRIX_TRY(delete_remote_folders(plan.folders.delete_remote));
  for (const std::string& key : plan.folders.forget) group_.forget(key);
  // Left out: what was agreed there no longer holds once either side changes unseen.
  for (const std::string& folder : context_.excluded_folders) group_.forget(folder);
  return ok();
}

Status Pass::check_marker(bool bases_recorded) {
  if (bases_recorded && !has_owner_marker(context_.root, fs_)) {
    if (!root_exists(fs_, context_.root)) return root_missing(context_.root);
    // Every recorded file would read as deleted here and be deleted on the drive.
    return AppError::wrong_owner(fmt::format(
        "Le dossier {} ne porte plus la marque de ce miroir : disque non monté, ou dossier vidé "
        "par un autre outil ? Rien n'a été envoyé ni supprimé. Rebranchez le disque ; si ce "
        "dossier est bien le bon, reprenez-le : « Changer de dossier… », puis confirmez.",
        context_.root.string()));
  }
  if (!bases_recorded && !root_exists(fs_, context_.root)) return root_missing(context_.root);
  if (bases_recorded && !read_owner(context_.root, fs_)) {
    // A marker left empty or cut short (a power cut while an older version wrote it): the bases
    // recorded for this sync root show that the folder is the mirror they describe.
    log::warning(log::kSync, "{} : marque de propriétaire illisible — réécrite pour ce miroir",
                 (context_.root / kOwnerMarkerName).string());
    return write_owner(context_.root, context_.owner, fs_);
  }
  return check_owner(context_.root, context_.owner, fs_);
}

Status Pass::list_remote(bool bases_recorded) {
  WalkOptions options;
  options.stop = context_.stop;
  options.ends_walk = [](const AppError& error) { return concerns_whole_pass(error.kind()); };
  options.excluded = context_.excluded_folders;
  options.depth_infinity = context_.depth_infinity_listing;
  options.connections = request_threads(context_.client, kWalkConnections);
  if (prefetch_) {
    options.on_listed = [this](const webdav::RemoteEntry& entry) { prefetch_->offer(entry); };
  }
  // Left out by the user: kept as they are on both sides, whether the drive holds them or not
  // (a local folder created under an excluded path is not sent either).
  for (const std::string& folder : context_.excluded_folders) unlisted_.push_back(folder);
  Result<RemoteWalk> walk = walk_remote(context_.client, context_.zone, options);
  // The scan that follows finds the prefetch's part files and folders as they will stay.
  if (prefetch_) prefetch_->finish();
  if (!walk) {
    // Only the zone's own listing fails with NotFound. Never synced: an empty zone. Otherwise a
    // vanished zone would read as every file deleted on the drive.
    if (walk.error().kind() == ErrorKind::NotFound && !bases_recorded) return ok();
    return walk.error();
  }
  remote_ = std::move(walk->entries);
  // Gone during the walk, or refused: what lies below is left as it is on both sides, and the
  // next pass looks again.
  for (UnlistedFolder& unlisted : walk->unlisted) {
    unlisted_.push_back(unlisted.folder);
    if (unlisted.error.kind() != ErrorKind::NotFound)
      OMBRIX_TRY(fail_item(unlisted.folder, unlisted.error));
  }
  return ok();
}

void Pass::remove_leftover_parts(const std::vector<fs::path>& parts) {
  // Part files are only ever written by a pass, and passes never overlap: any found now was left
  // by a pass that was stopped.
  for (const fs::path& part : parts) {
    if (prefetch_ && prefetch_->owns_part(part)) continue;  // this pass's own
    if (fs_.remove(part)) {
      log::info(log::kSync, "fichier partiel d'une passe interrompue supprimé : {}", part.string());
    }
  }
}

Status Pass::scan_local_tree() {
  std::vector<fs::path> leftover_parts;
  std::vector<std::string> fenced;
  std::vector<UnreadItem> unread;
  const ScanFence fence{folder_ids_of(context_.fenced_folders, fs_), &fenced};
  OMBRIX_TRY(scan_local_each(
      context_.root, context_.zone,
      [this](std::string&& key, const LocalEntry& entry) {
        // Most paths are on both sides: the listing's copy of the text serves the scan too.
        if (const RemoteTable::Item* listed = remote_.find_item(key)) {
          local_.add_kept(listed->path(), LocalRecord::of(entry));
        } else {
          local_.add(key, LocalRecord::of(entry));
        }
      },
      &leftover_parts, &fence, &unread, fs_));
  // What could not be read is left as it is on both sides, as a drive folder that could not be
  // listed: an unknown content must not read as deletions.
  for (UnreadItem& item : unread) {
    OMBRIX_TRY(fail_item(item.key, item.error));
    unlisted_.push_back(std::move(item.key));
  }
  // The program's own folders and other spaces' roots: nothing is sent from them, and nothing
  // the drive holds at their place is written into them.
  for (std::string& key : fenced) unlisted_.push_back(std::move(key));
  local_.sort();
  remove_leftover_parts(leftover_parts);
  return ok();
}

// Gone during the walk, or refused: what lies below is left as it is on both sides, and the next
// pass looks again.
bool Pass::below_unlisted(std::string_view key) const {
  return std::any_of(unlisted_.begin(), unlisted_.end(),
                     [key](const std::string& folder) { return at_or_below(key, folder); });
}

// A file being copied into the folder must not be sent half-way and recorded as agreed.
bool Pass::still_being_written(const LocalEntry& entry, const state::BaseEntry* base,
                               std::time_t now) const {
  const auto settle = static_cast<std::time_t>(kSettleTime.count());
  const auto mtime = static_cast<std::time_t>(entry.mtime);
  // Times are whole seconds, so "less than kSettleTime ago" may be up to a second more. A time
  // far ahead of the clock is not a file being written: it would never settle.
  if (entry.is_dir || mtime + settle < now || mtime > now + settle) return false;
  // Only a file the pass would send matters: one unchanged since its base is not read.
  const bool unchanged = base != nullptr && base->local_size && base->local_mtime &&
                         *base->local_size == static_cast<std::int64_t>(entry.size) &&
                         *base->local_mtime == static_cast<std::int64_t>(entry.mtime);
  return !unchanged;
}

// One sweep over the three sources in path order. The listing and the scan are sorted tables;
// the bases come from the database a chunk at a time. Each path is given to the builder once,
// with what each source holds there, and nothing of a path is kept once it is decided unless
// the plan names it.
Result<Plan> Pass::plan_actions(FileCounts& counts) {
  for (const std::string& folder : unlisted_) skipped_.insert(folder);
  const std::time_t now = std::chrono::system_clock::to_time_t(
      context_.clock ? context_.clock() : std::chrono::system_clock::now());
  state::BaseCursor bases(context_.state);
  PlanBuilder builder;
  std::size_t r = 0;
  std::size_t l = 0;
  for (;;) {
    std::optional<std::string_view> key;
    const auto consider = [&key](std::string_view candidate) {
      if (!key || candidate < *key) key = candidate;
    };
    if (r < remote_.size()) consider(remote_[r].path());
    if (l < local_.size()) consider(local_[l].path());
    if (!bases.done()) consider(bases.current().path);
    if (!key) break;
    const RemoteTable::Item* remote_item =
        r < remote_.size() && remote_[r].path() == *key ? &remote_[r] : nullptr;
    const bool scanned = l < local_.size() && local_[l].path() == *key;
    const std::optional<LocalEntry> local_entry =
        scanned ? std::optional(local_[l].value.entry()) : std::nullopt;
    const state::BaseEntry* base =
        !bases.done() && bases.current().path == *key ? &bases.current() : nullptr;

    const std::optional<webdav::RemoteEntry> remote_entry =
        remote_item != nullptr ? std::optional(RemoteTable::entry_of(*remote_item)) : std::nullopt;
    if (below_unlisted(*key)) {
      // Left as it is on both sides for this pass.
    } else if (local_entry && still_being_written(*local_entry, base, now)) {
      log::info(log::kSync, "{} : en cours d'écriture — repris à la prochaine passe", *key);
      skipped_.emplace(*key);
      ++summary_.deferred;
    } else if (remote_entry && drive_version_unsettled(*remote_entry)) {
      // Another write in the same second would list the same: neither fetched, replaced nor
      // recorded until its second is over.
      log::info(log::kSync, "{} : modifié sur le drive à l'instant — repris à la prochaine passe",
                *key);
      skipped_.emplace(*key);
      ++summary_.deferred;
    } else {
      if (remote_entry && !remote_entry->is_dir) ++counts.remote;
      if (local_entry && !local_entry->is_dir) ++counts.local;
      if (base != nullptr && !base->is_dir) ++counts.bases;
      // The tables outlive the plan: it views their text. A path only the bases hold is copied.
      const bool in_table = remote_item != nullptr || scanned;
      builder.add(remote_item != nullptr ? remote_item->path()
                  : scanned              ? local_[l].path()
                                         : *key,
                  remote_entry ? &*remote_entry : nullptr, local_entry ? &*local_entry : nullptr,
                  base, in_table ? PlanBuilder::PathText::Lasting : PlanBuilder::PathText::Passing);
    }

    // The key may view a base row: nothing reads it once the cursor moves.
    if (remote_item != nullptr) ++r;
    if (scanned) ++l;
    if (base != nullptr) bases.next();
  }
  if (bases.error()) return *bases.error();
  return std::move(builder).finish();
}

Status Pass::guard_deletions(Plan& plan, const FileCounts& counts) {
  const std::size_t base_files = counts.bases;
  struct Side {
    state::HeldSide side;
    PlanAction action;
    std::size_t files_held;  // what the side losing them holds now
    std::uint64_t& held_count;
    bool (*brings_file)(PlanAction);  // whether an action writes a file on that side
  };
  const Side sides[] = {
      {state::HeldSide::Local, PlanAction::DeleteLocal, counts.local, summary_.held_local,
       [](PlanAction action) {
         return action == PlanAction::Download || action == PlanAction::Conflict;
       }},
      {state::HeldSide::Remote, PlanAction::DeleteRemote, counts.remote, summary_.held_remote,
       [](PlanAction action) {
         return action == PlanAction::Upload || action == PlanAction::Conflict ||
                action == PlanAction::Move;
       }},
  };
  const std::size_t percent =
      static_cast<std::size_t>(std::clamp(context_.deletion_guard_percent, 0, 100));
  for (const Side& side : sides) {
    std::vector<std::string> paths;
    bool refilled = false;  // the side gets files too: it is not being emptied (renames, ...)
    for (const PlanEntry& entry : plan.files) {
      if (entry.action == side.action) paths.emplace_back(entry.path);
      refilled = refilled || side.brings_file(entry.action);
    }
    const bool emptied = paths.size() >= side.files_held && !refilled;
    const bool most =
        base_files >= kDeletionGuardMinFiles && paths.size() * 100 > base_files * percent;
    const bool mass = !paths.empty() && (emptied || most);
    Result<state::HeldDeletions> stored = context_.state.held_deletions(side.side);
    if (!stored) return stored.error();
    if (!mass) {
      if (!stored->paths.empty()) OMBRIX_TRY(context_.state.hold_deletions(side.side, {}));
      continue;
    }
    std::sort(paths.begin(), paths.end());
    // The user confirmed exactly this set: it is carried out. The next pass finds the set gone
    // and forgets it.
    if (stored->approved && stored->paths == paths) continue;
    if (stored->paths != paths) {
      OMBRIX_TRY(context_.state.hold_deletions(side.side, paths));
      // Told once while a set waits for the user: a set that grows or shrinks before the user
      // answered (one deletion still under way when a pass listed) is the same request.
      summary_.held_new = stored->paths.empty() || stored->approved;
    }
    log::warning(log::kSync, "{} suppressions retenues ({}) — en attente de confirmation",
                 paths.size(), side.side == state::HeldSide::Local ? "locales" : "sur le drive");
    side.held_count = paths.size();
    skipped_.insert(paths.begin(), paths.end());
    std::erase_if(plan.files, [&](const PlanEntry& entry) { return entry.action == side.action; });
  }
  return ok();
}

Status Pass::fail_item(const std::string& key, const AppError& error) {
  if (concerns_whole_pass(error.kind())) return error;
  // The list shows the path beside the reason: the reason does not repeat it.
  AppError reason = error.with_path("");
  const std::string display_path = text::to_display(key);
  log::warning(log::kSync, "{} : {}{}", display_path, reason.message(),
               reason.detail().empty() ? "" : " [" + reason.detail() + "]");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  summary_.failures.push_back(FailedItem{display_path, reason.message(), reason.detail(),
                                         static_cast<std::int64_t>(now_ms)});
  activity(ActivityKind::Failed, key);
  skipped_.insert(key);
  return ok();
}

Status Pass::create_local_folders(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (!text::is_valid_utf8(key)) {
      OMBRIX_TRY(fail_item(key, unreadable_name()));
      continue;
    }
    Result<fs::path> path = local_path(key);
    if (!path) {
      OMBRIX_TRY(fail_item(key, path.error()));
      continue;
    }
    will_write(*path);
    Result<FolderResult> made = ensure_folder(context_.root, *path, fs_);
    wrote(*path);
    if (!made) {
      OMBRIX_TRY(fail_item(key, made.error()));
      continue;
    }
    if (*made == FolderResult::Blocked) {
      // A file or a symbolic link holds the name. Recording the folder as agreed would make the
      // next pass read it as deleted locally and delete it on the drive: leave it unrecorded.
      log::info(log::kSync, "{} : un fichier ou un lien occupe le chemin local — dossier laissé",
                key);
      continue;
    }
    if (*made == FolderResult::Created) {
      group_.touched(path->parent_path());
      activity(ActivityKind::Folder, key);
    }
    OMBRIX_TRY(record_folder(key));
  }
  return ok();
}

Status Pass::create_remote_folders(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    Status made = context_.client.mkcol(key);
    if (!made && made.error().kind() != ErrorKind::AlreadyExists) {
      OMBRIX_TRY(fail_item(key, made.error()));
      continue;
    }
    activity(ActivityKind::Folder, key);
    OMBRIX_TRY(record_folder(key));
  }
  return ok();
}

// The plan's actions in order, except that up to transfer_concurrency downloads and uploads are
// sent at once, on as many threads kept for the pass (a thread per file would cost more than a
// small file's transfer on a fast link). A transfer touches only its own request, its own file
// and part file (and creates missing folders, which is safe to race); everything else (renames
// into place, bases, counts, activities) happens here, on the pass's thread.
//
// Transfers are settled as they end, whatever their place in the plan, and the group is
// committed on its own schedule (kGroupActions actions or kGroupTime, sync/commit_group.hpp):
// while this thread waits for transfers it wakes up when the group falls due. So a large file
// under way holds back neither the files that land after it, nor their renames into place, nor
// the counts. Any other action (a conflict, a move, a deletion) runs here once the transfers
// before it are settled, as it always did: it sees the folder as they left it. With a width of 1
// there is one action at a time (one transfer handed to the one worker, waited for here). No lock
// is held during a transfer.
Status Pass::run_file_actions(const PlanEntries& plan) {
  // The workers run `width` transfers at once, and take transfers further on in the plan as soon
  // as one is done: a large file does not keep them idle behind it.
  const std::size_t width = request_threads(
      context_.client, static_cast<std::size_t>(std::max(1, context_.transfer_concurrency)));
  const std::size_t window = width == 1 ? 1 : width * kTransfersAheadPerWorker;
  PassProgress* progress = context_.progress.get();
  struct Transfer {
    const PlanEntry* entry;
    std::unique_ptr<ActionSink> sink;  // used by the transfer's thread until it is settled
    std::future<Result<std::optional<PendingDownload>>> fetched;  // a download's
    std::future<Result<SentUpload>> sent;                         // an upload's
    bool over() const {
      using namespace std::chrono_literals;
      return fetched.valid() ? fetched.wait_for(0s) == std::future_status::ready
                             : sent.wait_for(0s) == std::future_status::ready;
    }
  };
  // Told by the workers; outlives them.
  Completions completions;
  // Started at the first transfer; destroyed after `running` is drained, so every transfer
  // handed to it runs.
  std::optional<runtime::WorkerPool> workers;
  // Transfers handed to the workers and not settled yet, in plan order.
  std::deque<Transfer> running;
  // Whatever ends the loop, the transfers still running are waited for; a part file they made
  // and that no group took is removed.
  struct Drain {
    std::deque<Transfer>& running;
    files::LocalFs& fs;
    ~Drain() {
      for (Transfer& transfer : running) {
        if (!transfer.fetched.valid()) {
          transfer.sent.wait();
          continue;
        }
        Result<std::optional<PendingDownload>> fetched = transfer.fetched.get();
        if (fetched && *fetched) (void)fs.remove((*fetched)->part);
      }
    }
  } drain{running, fs_};
  const auto settle = [&](Transfer& transfer) -> Status {
    // Stopped: what is still queued or unsettled is dropped (Drain), as if never started; the
    // part file of a download over (one fetched during the walk is over at once) goes too.
    if (context_.stop.stop_requested()) {
      if (transfer.fetched.valid()) {
        Result<std::optional<PendingDownload>> fetched = transfer.fetched.get();
        if (fetched && *fetched) (void)fs_.remove((*fetched)->part);
      }
      return webdav::interrupted_error();
    }
    const std::string key(transfer.entry->path);
    Result<ActionResult> result =
        transfer.fetched.valid() ? hand_to_group(key, transfer.fetched.get(), count_download(key))
                                 : record_upload(key, transfer.sent.get());
    if (progress != nullptr) progress->finished(key);
    group_.finished_action();
    return settle_action(*transfer.entry, result);
  };
  // Settles every transfer that is over (in plan order among them), then commits the group if it
  // is due. Never waits for a transfer.
  const auto settle_landed = [&]() -> Status {
    for (std::size_t i = 0; i < running.size();) {
      if (!running[i].over()) {
        ++i;
        continue;
      }
      Transfer transfer = std::move(running[i]);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      OMBRIX_TRY(settle(transfer));
    }
    if (group_.due()) OMBRIX_TRY(start_commit());
    return ok();
  };
  // Waits until a transfer ends, the group falls due, or held-back counts may go out, whichever
  // comes first; then settles what landed.
  const auto wait_and_settle = [&]() -> Status {
    const std::uint64_t seen = completions.count();
    const std::size_t before = running.size();
    OMBRIX_TRY(settle_landed());
    if (running.size() < before) return ok();
    std::optional<std::chrono::steady_clock::time_point> wake = group_.due_at();
    if (progress != nullptr && progress->flush()) {
      const auto soon = std::chrono::steady_clock::now() + kProgressInterval;
      wake = wake ? std::min(*wake, soon) : soon;
    }
    completions.wait(seen, wake);
    return settle_landed();
  };
  // Hands the work of one transfer to the workers; its result is settled once it is over.
  const auto start = [&](const PlanEntry& entry, std::string key, auto work) -> Status {
    while (running.size() >= window) OMBRIX_TRY(wait_and_settle());
    Transfer transfer{&entry, std::make_unique<ActionSink>(sink_, progress, key), {}, {}};
    using Outcome = decltype(work(*transfer.sink));
    // Counted as started when a worker takes it; one queued when the pass stops never starts.
    auto task = std::make_shared<std::packaged_task<Outcome()>>(
        [this, work = std::move(work), &sink = *transfer.sink, progress, key = std::move(key),
         bytes = planned_bytes(entry)]() -> Outcome {
          if (context_.stop.stop_requested()) return webdav::interrupted_error();
          if (progress != nullptr) progress->started(key, bytes);
          return work(sink);
        });
    if constexpr (std::is_same_v<Outcome, Result<SentUpload>>) {
      transfer.sent = task->get_future();
    } else {
      transfer.fetched = task->get_future();
    }
    running.push_back(std::move(transfer));
    if (!workers) workers.emplace("transfer", width);
    // Never refused: the pool is stopped only by its destructor.
    workers->submit([task, &completions] {
      (*task)();
      completions.finished();
    });
    // Committed once the next transfers are under way, so that they run during its syncs.
    return settle_landed();
  };
  // An action run here commits the group when it falls due during its own transfers; an error
  // of that commit is told once the action is over.
  std::optional<AppError> commit_failed;
  const auto commit_on_schedule = [&] {
    if (commit_failed || !group_.due()) return;
    Status started = start_commit();
    if (!started) commit_failed = started.error();
  };

  for (const PlanEntry& entry : plan) {
    if (context_.stop.stop_requested()) return webdav::interrupted_error();
    const std::string key(entry.path);
    if (text::is_valid_utf8(key)) {
      if (entry.action == PlanAction::Download) {
        std::optional<Prefetch::Outcome> ready =
            prefetch_ ? prefetch_->take(key, listed(key)) : std::nullopt;
        if (ready) {
          // Fetched during the walk at this version: settled as this download, its part file
          // placed over what the scan saw there.
          if (*ready && **ready) (**ready)->seen = scanned(key);
          OMBRIX_TRY(start(entry, key, [fetched = *std::move(ready)](SyncSink& sink) {
            if (fetched && *fetched) {
              const webdav::RemoteEntry& listed_entry = (*fetched)->entry;
              const std::uint64_t size = listed_entry.size.value_or(0);
              sink.on_progress(Progress{listed_entry.name, Direction::Down, size, size});
            }
            return fetched;
          }));
          continue;
        }
        if (Result<fs::path> target = local_path(key)) {
          OMBRIX_TRY(start(entry, key, [this, key, path = *target](SyncSink& sink) {
            return fetch_download(context_.client, sink, context_.root, listed(key), path,
                                  scanned(key), fs_);
          }));
          continue;
        }
      } else if (entry.action == PlanAction::Upload) {
        OMBRIX_TRY(
            start(entry, key, [this, key](SyncSink& sink) { return send_checked(key, sink); }));
        continue;
      }
    }
    while (!running.empty()) OMBRIX_TRY(wait_and_settle());
    ActionSink action_sink(sink_, progress, key, commit_on_schedule);
    if (progress != nullptr) progress->started(key, planned_bytes(entry));
    Result<ActionResult> result = run_action(entry, action_sink);
    if (progress != nullptr) progress->finished(key);
    group_.finished_action();
    if (commit_failed) return *commit_failed;
    OMBRIX_TRY(settle_action(entry, result));
    if (group_.due()) OMBRIX_TRY(start_commit());
  }
  while (!running.empty()) OMBRIX_TRY(wait_and_settle());
  // The folder steps that follow look at what was skipped, transfers included.
  return commit_group();
}

Status Pass::settle_action(const PlanEntry& entry, const Result<ActionResult>& result) {
  if (result) {
    if (*result == ActionResult::Skipped) skipped_.emplace(entry.path);
    return ok();
  }
  // A stop ends the pass, whichever action saw it first: transfers still queued or running when
  // the plan has been handed out end this way, and are not failures of their own.
  if (result.error() == webdav::interrupted_error()) return result.error();
  if (result.error().kind() != ErrorKind::Locked)
    return fail_item(std::string(entry.path), result.error());
  log::info(log::kSync, "{} : en cours d'analyse par le drive — repris à la prochaine passe",
            entry.path);
  ++summary_.locked;
  skipped_.emplace(entry.path);
  return ok();
}

std::uint64_t Pass::planned_bytes(const PlanEntry& entry) const {
  const auto remote_size = [&] {
    const RemoteTable::Item* item = remote_.find_item(entry.path);
    return item == nullptr ? std::uint64_t{0} : item->value.size;
  };
  const auto local_size = [&] {
    const LocalTable::Item* item = local_.find(entry.path);
    return item == nullptr ? std::uint64_t{0} : static_cast<std::uint64_t>(item->value.size);
  };
  switch (entry.action) {
    case PlanAction::Download:
      return remote_size();
    case PlanAction::Upload:
      return local_size();
    case PlanAction::Conflict:
      // The drive's version comes down, and the local one goes up as a conflict copy.
      return remote_size() + local_size();
    case PlanAction::DeleteLocal:
    case PlanAction::DeleteRemote:
    case PlanAction::Move:
      return 0;
  }
  return 0;
}

void Pass::count_plan(const PlanEntries& plan) {
  std::uint64_t bytes = 0;
  for (const PlanEntry& entry : plan) bytes += planned_bytes(entry);
  log::info(log::kSync, "passe planifiée : {} fichiers à traiter, {} octets à transférer",
            plan.size(), bytes);
  if (context_.progress) context_.progress->planned(plan.size(), bytes);
}

Result<ActionResult> Pass::run_action(const PlanEntry& entry, SyncSink& sink) {
  // Such a name could be written locally, but the scan could not map it back: the next pass
  // would take the file for deleted here and delete it on the drive.
  const std::string key(entry.path);
  if (!text::is_valid_utf8(key)) return unreadable_name();
  switch (entry.action) {
    case PlanAction::Download:
      return download_file(key, sink);
    case PlanAction::Upload:
      return upload_file(key, sink);
    case PlanAction::Conflict:
      return resolve_conflict(key, sink);
    case PlanAction::DeleteLocal:
      return delete_local_file(key);
    case PlanAction::DeleteRemote:
      return delete_remote_file(key);
    case PlanAction::Move:
      return move_file(key, std::string(entry.from), sink);
  }
  return AppError::other(fmt::format("action inconnue pour {}", key));
}

// Fetches the drive's version of `key` over `seen` and hands it to the group, which renames it
// into place at its commit and then calls `placed` (failures are the item's). Skipped: a file or
// link is in the way.
Result<ActionResult> Pass::fetch_for_group(const std::string& key, const fs::path& target,
                                           const std::optional<LocalEntry>& seen, SyncSink& sink,
                                           std::function<void()> placed) {
  return hand_to_group(
      key, fetch_download(context_.client, sink, context_.root, listed(key), target, seen, fs_),
      std::move(placed));
}

Result<ActionResult> Pass::hand_to_group(const std::string& key,
                                         Result<std::optional<PendingDownload>> fetched,
                                         std::function<void()> placed) {
  if (!fetched) return fetched.error();
  if (!*fetched) return ActionResult::Skipped;
  group_.place(std::move(**fetched),
               [this, key, placed = std::move(placed)](Result<Placement> outcome) {
                 if (!outcome) {
                   Status failed = fail_item(key, outcome.error());
                   if (!failed && !commit_error_) commit_error_ = failed.error();
                   return;
                 }
                 if (*outcome != Placement::Placed) {
                   skipped_.insert(key);
                   return;
                 }
                 placed();
               });
  return ActionResult::Done;
}

Result<ActionResult> Pass::download_file(const std::string& key, SyncSink& sink) {
  Result<fs::path> target = local_path(key);
  if (!target) return target.error();
  return fetch_for_group(key, *target, scanned(key), sink, count_download(key));
}

// A drive write refused because the drive's item is not the version this pass listed: another
// device wrote it meanwhile. Nothing was changed; the next pass lists again and decides (usually
// a conflict that keeps both versions).
ActionResult Pass::drive_changed(std::string_view key) {
  log::info(log::kSync, "{} : modifié sur le drive pendant la passe — repris à la prochaine passe",
            key);
  ++summary_.deferred;
  return ActionResult::Skipped;
}

// Sends the local file of `key` over the version the pass listed there, or where it listed
// nothing, only if nothing has appeared since.
Result<ActionResult> Pass::send_file(const std::string& key, SyncSink& sink) {
  Result<bool> unchanged = still_as_listed(key);
  if (!unchanged) return unchanged.error();
  if (!*unchanged) return drive_changed(key);
  Result<SentUpload> sent =
      send_upload(context_.client, context_.root, context_.zone, sink, key, seen_version(key), fs_);
  if (!sent) return sent.error();
  if (sent->outcome == TransferOutcome::DriveChanged) return drive_changed(key);
  put_upload_base(key, *sent);
  return ActionResult::Done;
}

void Pass::put_upload_base(std::string_view key, SentUpload& sent) {
  if (!sent.base) return;
  if (!sent.base->remote_size && !sent.base->remote_mtime) {
    log::info(log::kSync, "{} : version du drive à revoir — reprise à la prochaine passe", key);
    ++summary_.deferred;
  }
  group_.put(*std::move(sent.base));
}

Result<ActionResult> Pass::upload_file(const std::string& key, SyncSink& sink) {
  return record_upload(key, send_checked(key, sink));
}

Result<SentUpload> Pass::send_checked(const std::string& key, SyncSink& sink) const {
  Result<bool> unchanged = still_as_listed(key);
  if (!unchanged) return unchanged.error();
  if (!*unchanged) return SentUpload{TransferOutcome::DriveChanged, std::nullopt};
  return send_upload(context_.client, context_.root, context_.zone, sink, key, seen_version(key),
                     fs_);
}

Status Pass::learn_precondition_support(const Plan& plan) {
  if (context_.drive_honours_preconditions) {
    honours_preconditions_ = *context_.drive_honours_preconditions;
    return ok();
  }
  const bool writes_drive =
      !plan.folders.delete_remote.empty() ||
      std::any_of(plan.files.begin(), plan.files.end(), [](const PlanEntry& entry) {
        return entry.action == PlanAction::Upload || entry.action == PlanAction::Conflict ||
               entry.action == PlanAction::DeleteRemote || entry.action == PlanAction::Move;
      });
  if (!writes_drive) return ok();
  Result<bool> honoured = drive_honours_preconditions(context_.client, context_.zone);
  if (!honoured) {
    if (concerns_whole_pass(honoured.error().kind())) return honoured.error();
    // Unknown: every write looks again first, as on a drive that ignores them.
    log::warning(log::kSync,
                 "sonde des conditions d'écriture impossible ({}) — relecture avant "
                 "chaque écriture",
                 honoured.error().message());
    honours_preconditions_ = false;
    return ok();
  }
  honours_preconditions_ = *honoured;
  return ok();
}

bool Pass::must_look_again(const std::string& key) const {
  if (!honours_preconditions_) return true;
  const RemoteTable::Item* item = remote_.find_item(key);
  return item != nullptr && !item->value.has_etag;
}

Result<bool> Pass::drive_as_listed(const std::string& key) const {
  const RemoteTable::Item* item = remote_.find_item(key);
  Result<std::optional<webdav::RemoteEntry>> now = context_.client.stat(key);
  if (!now) {
    if (now.error().kind() == ErrorKind::NotFound) return item == nullptr;
    return now.error();
  }
  if (item == nullptr || !*now) return false;
  const webdav::RemoteEntry listed = RemoteTable::entry_of(*item);
  const webdav::RemoteEntry& seen = **now;
  const bool same_tag = listed.etag && seen.etag ? webdav::same_etag(*listed.etag, *seen.etag)
                                                 : listed.etag.has_value() == seen.etag.has_value();
  return seen.is_dir == listed.is_dir && seen.size == listed.size &&
         seen.last_modified == listed.last_modified && same_tag;
}

Result<ActionResult> Pass::record_upload(const std::string& key, Result<SentUpload> sent) {
  if (!sent) return sent.error();
  if (sent->outcome == TransferOutcome::DriveChanged) return drive_changed(key);
  put_upload_base(key, *sent);
  activity(ActivityKind::Uploaded, key);
  ++summary_.uploaded;
  return ActionResult::Done;
}

Result<ActionResult> Pass::resolve_conflict(const std::string& key, SyncSink& sink) {
  Result<fs::path> path = local_path(key);
  if (!path) return path.error();
  const webdav::RemoteEntry entry = listed(key);
  const std::optional<LocalEntry> local = scanned(key);
  if (local && entry.size && *entry.size == local->size) {
    // Changed or new on both sides at the same size: the same bytes are one file, not a
    // conflict. So it goes with a pass stopped after its files were in place and before their
    // records were written (new versions downloaded, or a first download), and with a folder
    // copied to two computers.
    Result<bool> same =
        same_content_as_drive(context_.client, sink, context_.root, entry, *path, *local, fs_);
    if (!same) return same.error();
    if (*same) {
      group_.put(agreed_base(key, entry, local));
      return ActionResult::Done;
    }
  }
  // The local version goes aside first (never over an earlier copy); the drive's version then
  // takes its name, and the copy goes to the drive as a file of its own.
  will_write(*path);
  Result<std::string> copy =
      make_conflict_copy(context_.device_label, *path, entry, std::chrono::system_clock::now(),
                         context_.own_writes.get(), fs_);
  wrote(*path);
  if (!copy) return copy.error();
  group_.touched(path->parent_path());
  Result<ActionResult> fetched =
      fetch_for_group(key, *path, std::nullopt, sink, [this] { ++summary_.downloaded; });
  if (!fetched) return fetched.error();
  // Even when a new local file took the name meanwhile (the download then left it alone), the
  // copy already made is sent and reported: it holds the user's earlier version. It is a new
  // name: nothing on the drive is replaced by it.
  Result<bool> copy_free = still_as_listed(*copy);
  if (!copy_free) return copy_free.error();
  Result<SentUpload> sent =
      *copy_free ? send_upload(context_.client, context_.root, context_.zone, sink, *copy,
                               webdav::Precondition::absent(), fs_)
                 : Result<SentUpload>(SentUpload{TransferOutcome::DriveChanged, std::nullopt});
  if (!sent) return sent.error();
  if (sent->outcome == TransferOutcome::DriveChanged) drive_changed(*copy);
  put_upload_base(*copy, *sent);
  activity(ActivityKind::Conflict, key);
  summary_.conflicts.emplace_back(last_component(*copy));
  // The drive's version is counted once it is in place (at the group's commit).
  return *fetched;
}

Result<ActionResult> Pass::delete_local_file(const std::string& key) {
  Result<fs::path> path = local_path(key);
  if (!path) return path.error();
  if (!still_as_scanned(*path, scanned(key), fs_)) {
    // Saved again since the scan: the next pass sees it changed and sends it.
    log::info(log::kSync, "{} : modifié localement pendant la passe — repris à la prochaine passe",
              key);
    return ActionResult::Skipped;
  }
  // To the desktop's trash when there is one, so that a deletion made on another device can be
  // undone here; removed outright otherwise.
  will_write(*path);
  Result<bool> trashed =
      context_.trash ? context_.trash->move_to_trash(*path) : Result<bool>(false);
  const Status unlinked = trashed && !*trashed ? fs_.remove(*path) : ok();
  wrote(*path);
  if (!trashed) return trashed.error();
  if (!unlinked) return unlinked.error();
  group_.touched(path->parent_path());
  group_.forget(key);
  activity(ActivityKind::Removed, key);
  ++summary_.removed_local;
  return ActionResult::Done;
}

Result<ActionResult> Pass::delete_remote_file(const std::string& key) {
  Result<bool> unchanged = still_as_listed(key);
  if (!unchanged) return unchanged.error();
  if (!*unchanged) return drive_changed(key);
  Status removed = context_.client.remove(key, seen_version(key));
  if (!removed && removed.error().kind() == ErrorKind::AlreadyExists) return drive_changed(key);
  OMBRIX_TRY(removed);
  group_.forget(key);
  activity(ActivityKind::Pushed, key);
  ++summary_.removed_remote;
  return ActionResult::Done;
}

Result<ActionResult> Pass::move_file(const std::string& key, const std::string& from,
                                     SyncSink& sink) {
  const webdav::RemoteEntry source = listed(from);
  Result<bool> unchanged = still_as_listed(from);
  if (!unchanged) return unchanged.error();
  if (!*unchanged) return drive_changed(from);
  Status moved = context_.client.move_to(from, key, /*overwrite=*/false, seen_version(from));
  if (moved) {
    group_.forget(from);
    // No bytes were sent: the file on the drive is the one the old base agreed on, and its local
    // side is what the scan saw under the new name (a later edit must still look like a change).
    OMBRIX_TRY(record_after_upload(context_.client, context_.root, context_.zone, group_, key,
                                   scanned(key), Written{source.size, std::nullopt}));
    activity(ActivityKind::Moved, key);
    ++summary_.moved;
    return ActionResult::Done;
  }
  if (moved.error().kind() == ErrorKind::AlreadyExists) {
    // A file took the new name on the drive after the listing (a PUT would replace it), or the
    // old file changed there (it is not the version the rename concerns). The next pass sees
    // both versions and keeps them.
    log::warning(log::kSync, "MOVE {} → {} refusé ({}) — repris à la prochaine passe", from, key,
                 moved.error().message());
    ++summary_.deferred;
    return ActionResult::Skipped;
  }
  log::warning(log::kSync, "MOVE {} → {} refusé ({}) — envoi complet", from, key,
               moved.error().message());
  Result<ActionResult> sent = send_file(key, sink);
  if (!sent || *sent != ActionResult::Done) return sent;
  Result<bool> old_unchanged = still_as_listed(from);
  if (!old_unchanged) return old_unchanged.error();
  Status deleted = *old_unchanged ? context_.client.remove(from, seen_version(from))
                                  : Status(AppError::already_exists());
  if (!deleted && deleted.error().kind() == ErrorKind::AlreadyExists) {
    // The old file changed on the drive meanwhile: it stays, with its base, for the next pass.
    drive_changed(from);
  } else {
    if (!deleted && deleted.error().kind() != ErrorKind::NotFound) return deleted.error();
    group_.forget(from);
  }
  activity(ActivityKind::Uploaded, key);
  ++summary_.uploaded;
  return ActionResult::Done;
}

Status Pass::remove_local_folders(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    Result<fs::path> path = local_path(key);
    if (!path) return path.error();
    // A skipped or held item below keeps its bases (and the folder's) for the next pass.
    if (skipped_below(key)) continue;
    // Only an empty folder goes: anything left in it is found again by the next pass.
    will_write(*path);
    const bool removed = bool(fs_.remove_folder(*path));
    wrote(*path);
    if (removed) {
      group_.touched(path->parent_path());
      ++summary_.removed_local;
    }
    group_.forget(key);
  }
  return ok();
}

bool Pass::skipped_below(const std::string& folder) const {
  const std::string prefix = folder + "/";
  auto it = skipped_.lower_bound(prefix);
  return it != skipped_.end() && it->compare(0, prefix.size(), prefix) == 0;
}

// A DELETE takes everything below the folder. Look again first: anything there now that is not
// an ignored name (a file this pass fetched instead of deleting, one that another device added
// since the listing) keeps the folder, and the DELETE asks for the version of the folder just
// seen, so that an item added after this look makes it fail. NotFound: already gone.
Result<ActionResult> Pass::delete_remote_folder(const std::string& key) {
  Result<std::optional<webdav::RemoteEntry>> folder = context_.client.stat(key);
  if (!folder) return folder.error();
  Result<std::vector<webdav::RemoteEntry>> inside = context_.client.propfind(key, 1);
  if (!inside) return inside.error();
  if (std::any_of(inside->begin(), inside->end(),
                  [](const webdav::RemoteEntry& child) { return !is_ignored(child.name); })) {
    log::info(log::kSync, "{} : le dossier n'est pas vide sur le drive — gardé", key);
    ++summary_.deferred;
    return ActionResult::Skipped;
  }
  const std::optional<std::string> etag = *folder ? (*folder)->etag : std::nullopt;
  Status deleted = context_.client.remove_folder(key, webdav::Precondition::version(etag));
  if (!deleted && deleted.error().kind() == ErrorKind::AlreadyExists) return drive_changed(key);
  OMBRIX_TRY(deleted);
  return ActionResult::Done;
}

Status Pass::delete_remote_folders(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (skipped_below(key)) {
      log::info(log::kSync,
                "{} : un fichier du dossier reste à traiter — repris à la prochaine passe", key);
      continue;
    }
    Result<ActionResult> deleted = delete_remote_folder(key);
    if (deleted && *deleted == ActionResult::Skipped) continue;
    if (!deleted && deleted.error().kind() != ErrorKind::NotFound) {
      OMBRIX_TRY(fail_item(key, deleted.error()));
      continue;
    }
    group_.forget(key);
    activity(ActivityKind::Pushed, key);
    ++summary_.removed_remote;
  }
  return ok();
}

}  // namespace

Result<PassSummary> run_pass(const PassContext& context) {
  if (context.client.pace()) return Pass(context).run();
  PassContext paced = context;
  paced.client = context.client.with_pace(pass_pace(context));
  return Pass(paced).run();
}

}  // namespace ombrix::sync
