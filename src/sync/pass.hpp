// The sync pass: brings one zone of the drive and the local sync root into agreement, in both
// directions, against the bases of the state database, and returns what it did. One pass at a
// time (the driver guarantees it); the pass owns copies of everything it uses, so a settings or
// space change made meanwhile takes effect at the next pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "files/local_fs.hpp"
#include "platform/trash.hpp"
#include "state/state_db.hpp"
#include "sync/commit_group.hpp"
#include "sync/events.hpp"
#include "sync/own_writes.hpp"
#include "sync/pass_progress.hpp"
#include "sync/pass_summary.hpp"
#include "sync/policy.hpp"
#include "webdav/client.hpp"

namespace ombrix::sync {

// Deletions on one side are held back, for the user to confirm, when they would take every file
// that side holds, or more than this percentage of the base files once there are at least
// kDeletionGuardMinFiles of them (the setting deletionGuardPercent).
inline constexpr int kDefaultDeletionGuardPercent = 50;
inline constexpr std::size_t kDeletionGuardMinFiles = 20;

// Transfers run at once by default (the setting transferConcurrency).
inline constexpr int kDefaultTransferConcurrency = 4;
// Transfers handed to the workers and not settled yet, per worker: the workers never wait for
// the pass's thread, and a large file under way takes one of them, not the whole window.
inline constexpr std::size_t kTransfersAheadPerWorker = 8;

// A local file modified less than this long ago is still being written: the pass leaves it for
// the next one.
inline constexpr std::chrono::seconds kSettleTime{2};

struct PassContext {
  webdav::WebDavClient client;
  std::filesystem::path root;
  std::string zone;
  std::string device_label;
  Owner owner;
  state::StateDb state;
  std::shared_ptr<SyncSink> sink;
  // Where local deletions go; none: files are removed outright.
  platform::Trash* trash = nullptr;
  int deletion_guard_percent = kDefaultDeletionGuardPercent;
  // The time files are compared with (kSettleTime); none: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock = {};
  // Requested when the pass must end early: it stops between two actions (and the client's
  // requests give up) with Other "Synchronisation interrompue.".
  std::stop_token stop = {};
  // Told the plan's size and each file action's start, bytes and end; none: nothing is counted.
  std::shared_ptr<PassProgress> progress = {};
  // Makes a group's files durable before its bases are written; none: make_durable.
  MakeDurable make_durable = {};
  // Requests in flight at once when the pass starts (listings, and downloads and uploads, each on
  // a thread of its own); 1: one file action at a time unless request_ceiling lets it widen.
  int transfer_concurrency = kDefaultTransferConcurrency;
  // The most requests in flight at once (the setting requestCeiling, capped for plain HTTP/1.1,
  // webdav/request_pace.hpp): the pass widens from transfer_concurrency while the drive's answer
  // times stay flat and narrows when they rise or the drive refuses (429, 503). 0: no widening,
  // transfer_concurrency at most. Unused when `client` already has a pace of its own.
  int request_ceiling = 0;
  // Learns every local change the pass makes, for the watcher; none: not recorded.
  std::shared_ptr<OwnWrites> own_writes = {};
  // Folders the scan never enters wherever they are met below the root (the program's own, other
  // spaces' roots): what lies there is left as it is on both sides, as below a drive folder that
  // could not be listed.
  std::vector<std::filesystem::path> fenced_folders = {};
  // Drive folders the user left out (the setting excludedFolders): listed as one entry, nothing
  // below them fetched, sent or deleted on either side, and their bases forgotten, so that
  // taking one in again finds both sides new there (the usual conflict rules, nothing lost).
  std::vector<std::string> excluded_folders = {};
  // Whether the drive honours the preconditions of writes (If-Match); none: found out by a probe
  // the first time a pass writes to the drive's host (sync/precondition_probe.hpp). Where they
  // are not honoured, every drive write first looks at the item again.
  std::optional<bool> drive_honours_preconditions = {};
  // What the pass does to the local disk for its downloads, their commits and its removals goes
  // through this (files/local_fs.hpp); none: files::posix_fs().
  files::LocalFs* local_fs = nullptr;
  // Whether the remote walk first asks for the whole zone in one listing (the setting
  // depthInfinityListing; WalkOptions::depth_infinity in sync/remote_walk.hpp).
  bool depth_infinity_listing = false;
  // Whether a first pass starts the downloads of small new files while the walk goes on
  // (sync/prefetch.hpp). The plan decides the same either way.
  bool prefetch_downloads = true;
};

Result<PassSummary> run_pass(const PassContext& context);

}  // namespace ombrix::sync
