// The transfers of a sync pass: a download through a part file, an upload, and the base that each
// writes once the file agrees on both sides. Called by the one pass in progress, on its thread;
// every call owns its request, its open files and its part file. Progress records go to the sink
// synchronously, at each new whole percentage.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/app_error.hpp"
#include "files/local_fs.hpp"
#include "state/state_db.hpp"
#include "sync/commit_group.hpp"
#include "sync/events.hpp"
#include "sync/local_tree.hpp"
#include "webdav/client.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

enum class TransferOutcome {
  Done,          // the file was transferred and its base written
  LocalChanged,  // the local file is no longer what the scan saw: left alone, no base written
  DriveChanged,  // the drive's file is no longer the version the pass saw (412): nothing written
};

// Fetches the entry into `target` (which lies below `root`) through the part file
// "{target name}.ombrix-part" beside it, so that the target never holds a half-written file.
// Progress: the entry's name, down, at each new whole percentage of the announced length (a
// single record at the first chunk when no length is announced). Missing folders above the
// target are created; a file or symbolic link in the way leaves everything as it is
// (LocalChanged), so nothing is ever written outside the sync root.
//
// `seen` is what the scan found at the target (nothing, or a file's size, times and inode). Just
// before the part file is renamed onto the target, the target is checked against it: if the user
// saved, created or removed the file since, the part file is removed and the target left alone
// (LocalChanged); the next pass decides again and sees a conflict or an upload.
//
// Durability: this is a commit group of one (sync/commit_group.hpp): the part file is flushed to
// disk before the rename and its folder after it, both before the base is written, so that a
// power cut never leaves a base that calls an empty or partial file complete (the next pass would
// send it over the drive's copy).
//
// On success the base is (entry path, remote size, time and entity tag from `entry`, local size,
// times and inode of the file as renamed into place; none when it changed in between). Failures:
// the drive's error for the GET; Network when the body breaks off; AppError::local for a folder
// (make folder), the part file (its path, named in the sentence by the target's name), the rename
// (the target's path) or a flush; State. After any failure no part file is left and the
// target is untouched. Every step on the local disk goes through `fs` (files/local_fs.hpp).
Result<TransferOutcome> download(const webdav::WebDavClient& client, const state::StateDb& state,
                                 SyncSink& sink, const std::filesystem::path& root,
                                 const webdav::RemoteEntry& entry,
                                 const std::filesystem::path& target,
                                 const std::optional<LocalEntry>& seen,
                                 files::LocalFs& fs = files::posix_fs());

// The first half of download, for a pass that commits downloads in groups: fetches the entry
// into the part file of `target` (closed, not yet synced) and returns it for
// CommitGroup::place, which renames it and writes the base. Nothing (no part file left) when a
// file or link is in the way of the target's folders. Failures as for download's fetch; no part
// file is left after one.
Result<std::optional<PendingDownload>> fetch_download(
    const webdav::WebDavClient& client, SyncSink& sink, const std::filesystem::path& root,
    const webdav::RemoteEntry& entry, const std::filesystem::path& target,
    const std::optional<LocalEntry>& seen, files::LocalFs& fs = files::posix_fs());

// Fetches the entry into the part file of `target` (progress as for download) and compares it
// byte for byte with the local file, which must still be what the scan saw (`seen`) before and
// after the comparison. True when both hold the same bytes. The part file is removed in every
// case and the target never touched; nothing is recorded. Failures: those of download's fetch,
// and AppError::local (read) when the local file cannot be read.
Result<bool> same_content_as_drive(const webdav::WebDavClient& client, SyncSink& sink,
                                   const std::filesystem::path& root,
                                   const webdav::RemoteEntry& entry,
                                   const std::filesystem::path& target, const LocalEntry& seen,
                                   files::LocalFs& fs = files::posix_fs());

// Sends the local file of `drive_path` (local_path_of, a Protocol error when it leaves the zone)
// with PUT under `precondition` (the version the pass saw, or nothing there for a new file),
// reporting progress (the path's last component, up, at each new whole percentage of the size
// announced), then records the base (record_after_upload) with the size, times and inode that PUT
// read from the file it opened. A file whose size, times or inode differ once it was sent (it
// was written to meanwhile) gets no local values in the base: the next pass sends it again.
// A false precondition (412) writes nothing: DriveChanged. Failures: those of PUT
// (AppError::local when the file cannot be opened, or the drive's error), then those of
// record_after_upload.
Result<TransferOutcome> upload(const webdav::WebDavClient& client,
                               const std::filesystem::path& root, std::string_view zone,
                               const state::StateDb& state, SyncSink& sink,
                               std::string_view drive_path,
                               const webdav::Precondition& precondition);
// As above, the base joining `group` instead of being written at once.
Result<TransferOutcome> upload(const webdav::WebDavClient& client,
                               const std::filesystem::path& root, std::string_view zone,
                               CommitGroup& group, SyncSink& sink, std::string_view drive_path,
                               const webdav::Precondition& precondition);

// What an upload sent: the outcome and, when Done, the base to write for it.
struct SentUpload {
  TransferOutcome outcome = TransferOutcome::Done;
  std::optional<state::BaseEntry> base;
};
// upload without its last step, for a pass that sends several files at once: the file is sent
// and read back, and the base that upload would write is returned instead. It touches only its
// own request and file, and may run on any thread. Failures as for upload. The look at the file
// once it was sent goes through `fs` (the PUT reads the file itself: webdav/client.hpp); a look
// that fails counts as a change, as in still_as_scanned.
Result<SentUpload> send_upload(const webdav::WebDavClient& client,
                               const std::filesystem::path& root, std::string_view zone,
                               SyncSink& sink, std::string_view drive_path,
                               const webdav::Precondition& precondition,
                               files::LocalFs& fs = files::posix_fs());

// What the drive should hold at a path after this program wrote it: the size written and, when
// the drive answered one, the entity tag of the answer.
struct Written {
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;
};

// Writes the base of a file that is now on the drive: the remote size, time and entity tag read
// back with a depth-0 PROPFIND, and `local`, the local values that were sent (NULL when unknown).
// The caller supplies `local` from what it sent (the opened file of an upload, the scanned entry
// of a MOVE), never from a fresh look at the file, which could include an edit that was not sent.
//
// The read-back is taken as ours only when it is the version written: its size is the size
// written and, when the drive answered a tag, its tag is that one. Otherwise another device wrote
// in between, and the row gets neither remote nor local values: the next pass sees both sides
// changed and keeps both versions. An answer without entry gives NULL remote values, and so does
// a version listed without an entity tag within its own second (drive_version_unsettled): another
// write in that second at that size would list the same, so the next pass looks at the drive's
// side again (local values kept: it fetches the drive's bytes once their second is over, or keeps
// both versions if the local file changed too). Failures:
// Protocol for a path outside the zone, the listing's error (the upload itself stands), State.
Status record_after_upload(const webdav::WebDavClient& client, const std::filesystem::path& root,
                           std::string_view zone, const state::StateDb& state,
                           std::string_view drive_path, const std::optional<LocalEntry>& local,
                           const Written& written);
// As above, the base joining `group`.
Status record_after_upload(const webdav::WebDavClient& client, const std::filesystem::path& root,
                           std::string_view zone, CommitGroup& group, std::string_view drive_path,
                           const std::optional<LocalEntry>& local, const Written& written);
// The base record_after_upload writes, returned instead; safe from any thread.
Result<state::BaseEntry> base_after_upload(const webdav::WebDavClient& client,
                                           const std::filesystem::path& root, std::string_view zone,
                                           std::string_view drive_path,
                                           const std::optional<LocalEntry>& local,
                                           const Written& written);

// The base of a file agreed on both sides: the remote values of `remote`, the local values of
// `local` (none when absent).
state::BaseEntry agreed_base(const std::string& path, const webdav::RemoteEntry& remote,
                             const std::optional<LocalEntry>& local);

}  // namespace ombrix::sync
