// The transfers of a sync pass: a download through a part file, an upload, and the base that each
// writes once the file agrees on both sides. Called by the one pass in progress, on its thread;
// every call owns its request, its open files and its part file. Progress records go to the sink
// synchronously, at each new whole percentage.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app_error.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/local_tree.hpp"
#include "webdav/client.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

enum class TransferOutcome {
  Done,          // the file was transferred and its base written
  LocalChanged,  // the local file is no longer what the scan saw: left alone, no base written
};

// Fetches the entry into `target` (which lies below `root`) through the part file
// "{target name}.ombrix-part" beside it, so that the target never holds a half-written file.
// Progress: the entry's name, down, at each new whole percentage of the announced length (a
// single record at the first chunk when no length is announced). Missing folders above the
// target are created; a file or symbolic link in the way leaves everything as it is
// (LocalChanged), so nothing is ever written outside the sync root.
//
// `seen` is what the scan found at the target (nothing, or a file's size and time). Just before
// the part file is renamed onto the target, the target is checked against it: if the user saved,
// created or removed the file since, the part file is removed and the target left alone
// (LocalChanged); the next pass decides again and sees a conflict or an upload.
//
// On success the base is (entry path, remote size and time from `entry`, local size and time of
// the part file as written, which the rename keeps). Failures: the drive's error for the GET;
// Network when the body breaks off; Other "création de {} : {}" for a folder; Other "écriture de
// {} : {}" for the part file (its path) or the rename (the target's path); State. After any
// failure no part file is left and the target is untouched.
Result<TransferOutcome> download(const webdav::WebDavClient& client, const state::StateDb& state,
                                 SyncSink& sink, const std::filesystem::path& root,
                                 const webdav::RemoteEntry& entry,
                                 const std::filesystem::path& target,
                                 const std::optional<LocalEntry>& seen);

// Sends the local file of `drive_path` (local_path_of, a Protocol error when it leaves the zone)
// with PUT, reporting progress (the path's last component, up, at each new whole percentage of
// the size announced), then records the base with the size and time that PUT read from the file
// it opened: an edit saved while the upload runs is therefore seen as a change by the next pass,
// which sends it. Failures: those of PUT ("lecture de {} : {}" when the file cannot be opened, or
// the drive's error), then those of record_after_upload.
Status upload(const webdav::WebDavClient& client, const std::filesystem::path& root,
              std::string_view zone, const state::StateDb& state, SyncSink& sink,
              std::string_view drive_path);

// Writes the base of a file that is now on the drive: the remote size and time read back with a
// depth-0 PROPFIND (both NULL when the answer holds no entry), and `local`, the local size and
// time that were sent (NULL when unknown). The caller supplies `local` from what it sent (the
// opened file of an upload, the scanned entry of a MOVE), never from a fresh look at the file,
// which could include an edit that was not sent. Failures: Protocol for a path outside the zone,
// the listing's error (the upload itself stands), State.
Status record_after_upload(const webdav::WebDavClient& client, const std::filesystem::path& root,
                           std::string_view zone, const state::StateDb& state,
                           std::string_view drive_path, const std::optional<LocalEntry>& local);

}  // namespace ombrix::sync
