// Small pieces of sync policy shared by the pass, the transfers, the watcher and the sync-root
// command: the ignore rule, the mapping of drive paths to local paths, the owner marker that ties
// a sync root to one account and zone, and conflict copies. Stateless functions, safe from any
// thread; those that touch files act on the sync root only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "files/local_fs.hpp"
#include "sync/own_writes.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

// The owner marker's file name in the sync root, and the suffix of download part files.
inline constexpr std::string_view kOwnerMarkerName = ".ombrix-owner";
inline constexpr std::string_view kPartSuffix = ".ombrix-part";

// True for names that are never mirrored: the engine's own files (".ombrix…", "….ombrix-part"),
// system clutter (".DS_Store", "Thumbs.db", … in any ASCII case) and office lock files ("._…",
// "~$…", ".~lock.…"). `name` is one path component.
bool is_ignored(std::string_view name);

// The local path of a drive path under the zone: the sync root followed by the path's components
// after the zone. The path must be the zone itself or lie below it ("/Famille/x" for the zone
// "/Famille", never "/Familles/x"): otherwise Protocol "chemin hors de « {zone} » : {path}". A "."
// or ".." component, or a NUL byte, fails with Protocol "chemin distant invalide : {path}", so the
// result never leaves the sync root. Empty components (doubled slashes) are skipped.
Result<std::filesystem::path> local_path_of(const std::filesystem::path& root,
                                            std::string_view zone, std::string_view path);

// The identity of a mirror, stored in the owner marker.
struct Owner {
  std::string user;        // user name of the connected account
  std::string host;        // WebDAV base URL of the connection
  std::string zone;        // drive path of the sync zone
  std::string credential;  // owner_fingerprint of the device token

  bool operator==(const Owner&) const = default;
};

// The first 8 bytes of the SHA-256 digest of the token, as 16 lowercase hexadecimal digits. The
// token itself is never stored.
std::string owner_fingerprint(std::string_view token);

// The marker's content: a JSON object on six lines, two-space indentation, members user, host,
// zone and credential, no final line feed. Fails (Other "marqueur de propriétaire : {}") when a
// member is not valid UTF-8.
Result<std::string> owner_marker_text(const Owner& owner);

// The owner recorded in the sync root's marker. A missing, unreadable or damaged marker (not
// UTF-8, not a JSON object, a member missing or not a string) gives nothing, silently. Read
// through `local`.
std::optional<Owner> read_owner(const std::filesystem::path& root,
                                files::LocalFs& local = files::posix_fs());

// True when both name the same account and zone: the same user on the same host, mirroring the
// same zone. The credential may differ: pairing this computer again issues a new device token.
bool same_account(const Owner& a, const Owner& b);

// Makes sure the sync root belongs to `expected`: a readable marker naming the same owner is left
// as it is; one naming the same account with another credential (a new device token) is rewritten
// for `expected`; a marker naming another account or zone fails with WrongOwner; no readable
// marker means the marker is (re)written for `expected` as write_owner does (failure:
// AppError::local of the marker). The marker is written through `local`.
Status check_owner(const std::filesystem::path& root, const Owner& expected,
                   files::LocalFs& local = files::posix_fs());

// Writes the marker for `owner`, replacing any marker there (a symbolic link there fails with
// AppError::local for ELOOP, never followed nor replaced), atomically: a temporary file beside it,
// flushed, renamed over it, and the sync root's entry flushed, so that a power cut leaves the old
// marker or the new one, never an empty one. Failure: AppError::local of the marker, or Other
// "marqueur de propriétaire : {}". Every step goes through `local`.
Status write_owner(const std::filesystem::path& root, const Owner& owner,
                   files::LocalFs& local = files::posix_fs());

// True when the sync root holds a file (or anything) under the marker's name, readable or not
// (false when it cannot be looked at).
bool has_owner_marker(const std::filesystem::path& root, files::LocalFs& local = files::posix_fs());

// The device label of conflict copies: the nine characters / \ : * ? " < > | turned into "-",
// white space trimmed at both ends, "poste" when nothing remains.
std::string conflict_label(std::string_view device_name);
// The local date and time, "%Y-%m-%d %Hh%M" (2024-03-05 14h07).
std::string conflict_stamp(std::chrono::system_clock::time_point when);
// "{stem} (conflit {label} {stamp}){extension}", the extension being the text from the last "."
// when that "." is not the first character; the whole name is the stem otherwise. A `sequence`
// of 2 or more is added after the stamp ("… 14h07 2)") to tell apart copies made in one minute.
std::string conflict_copy_name(std::string_view name, std::string_view label,
                               std::string_view stamp, unsigned sequence = 1);

// What a conflict copy's name says, as conflict_copy_name formed it.
struct ConflictCopyName {
  std::string original;  // the name of the file it was set aside from
  std::string label;     // the device label
  std::string stamp;     // "2024-03-05 14h07", local time
  unsigned sequence = 1;

  bool operator==(const ConflictCopyName&) const = default;
};
// Reads a file name as conflict_copy_name forms it; nothing when it is not one: the pieces found
// must form the very same name again, with a stamp that is a real date and time (months 01-12,
// days 01-31, hours 00-23, minutes 00-59) and a sequence of 2 or more when there is one. When
// the name could be read in two ways (a name that already held a copy's marker), the last marker
// is the copy's own.
std::optional<ConflictCopyName> parse_conflict_copy_name(std::string_view name);
// The time a stamp names, read in the local time zone as conflict_stamp writes it.
std::optional<std::chrono::system_clock::time_point> conflict_stamp_time(std::string_view stamp);

// Moves the local file aside, beside itself, under its conflict-copy name, and returns the drive
// path of the copy (the entry's parent path, "/", the copy's name). `entry_name` and `entry_path`
// are the drive entry's `name` and `path`; a name that is not a single plain component falls back
// to the local file's own name. A copy never replaces an existing file: when the name is taken,
// the next sequence number is tried (LocalFs::rename_no_replace through `local`). Failure:
// AppError::local (rename) of the local file, the file untouched. `own_writes`, when given,
// learns the copy's name as the pass's own change.
Result<std::string> make_conflict_copy(
    std::string_view device_label, const std::filesystem::path& local_path,
    std::string_view entry_name, std::string_view entry_path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    OwnWrites* own_writes = nullptr, files::LocalFs& local = files::posix_fs());
// The same, for the drive entry of the file.
Result<std::string> make_conflict_copy(
    std::string_view device_label, const std::filesystem::path& local_path,
    const webdav::RemoteEntry& entry,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    OwnWrites* own_writes = nullptr, files::LocalFs& local = files::posix_fs());

}  // namespace ombrix::sync
