// The walk of a zone on the drive, gathered into one table keyed by drive path: where the drive
// allows it, one PROPFIND "Depth: infinity" whose answer is read as it arrives; otherwise (or
// when that answer cannot serve) PROPFIND depth 1 folder by folder, with up to a few requests in
// flight at once. Used by the sync pass (and the benchmarks); one call owns its threads, which
// all end before it returns. The result does not depend on which of the two listed the zone, nor
// on the order in which the answers arrive.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "sync/depth_memo.hpp"
#include "sync/path_table.hpp"
#include "webdav/client.hpp"
#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

// How many listings a walk keeps in flight: enough to hide the round trip of a distant drive,
// few enough that a server sees one client, not a crowd.
inline constexpr std::size_t kWalkConnections = 4;

// A folder below the zone whose listing failed, with its error.
struct UnlistedFolder {
  std::string folder;
  AppError error;
};

struct RemoteWalk {
  // Every item below the zone (the zone itself excluded), ignored names and what lies below an
  // ignored folder left out, sorted by path, each path once.
  RemoteTable entries;
  // Folders whose listing failed without ending the walk (gone meanwhile, refused), by path:
  // nothing below them is in `entries`.
  std::vector<UnlistedFolder> unlisted;
  // True when one "Depth: infinity" answer listed the zone.
  bool whole_tree = false;
  // The PROPFIND requests the walk sent, a declined "Depth: infinity" one included.
  std::size_t requests = 0;
};

struct WalkOptions {
  std::size_t connections = kWalkConnections;  // 1: one listing at a time
  // Requested: the walk ends with interrupted_error() without sending another request.
  std::stop_token stop = {};
  // Whether the failed listing of a folder below the zone ends the walk (true) or only leaves
  // that folder unlisted. None: only a listing that cannot be trusted (Protocol) ends it.
  std::function<bool(const AppError&)> ends_walk = {};
  // Folders the user left out: their own entry is listed with their parent, nothing below them
  // is asked for. Normal drive paths, compared byte for byte with the listed paths.
  std::vector<std::string> excluded = {};
  // Whether to ask first for the whole zone in one answer (the setting depthInfinityListing).
  // The walk falls back to folder-by-folder listings when the drive declines (see
  // WebDavClient::propfind_tree) and, once those succeed, the memo keeps the host as declining.
  // It also falls back, without keeping anything, when the answer could be a shallower one taken
  // for the whole tree: folders below the zone and nothing below them, or nothing at all below
  // the zone (a server that ignored the depth would answer so, and missing items would read as
  // deleted). A failure that says nothing of the depth (credentials, network) is left to the
  // folder-by-folder walk, which meets it again.
  bool depth_infinity = false;
  // Told each item a folder-by-folder listing brings (ignored names left out), as it arrives,
  // from the walk's threads and with the walk's lock held: it must be quick and send nothing.
  // An item told may still be dropped from the result (the walk fails, the item is listed twice
  // with other values). The one-answer listing tells nothing.
  std::function<void(const webdav::RemoteEntry&)> on_listed = {};
  DepthMemo* depth_memo = nullptr;  // none: process_depth_memo()
};

// Walks the zone (see depth_infinity above for the one-answer listing, which yields the same
// result: the same filtering applies, dropping what lies below an excluded or ignored folder as
// the answer is read). Each folder is listed once (a server that lists a folder below itself cannot
// make the walk endless); an entry whose name is_ignored is dropped and, for a folder, not
// descended; an excluded folder is kept and not descended. Ends with an error, sending nothing
// more, when:
//   - the zone's own listing fails (NotFound when the zone is missing: only this error can be
//     NotFound, which tells the caller the zone is gone);
//   - a subfolder's listing fails with Protocol (a listing that cannot be read is not a list of
//     what is gone) or with an error that `ends_walk` accepts;
//   - one path is listed twice with different values (Protocol "liste non fiable : ..."), which
//     is found once every listing is in;
//   - the stop token is requested (interrupted_error()).
// Two answers for one path with equal values are one entry.
Result<RemoteWalk> walk_remote(const webdav::WebDavClient& client, const std::string& zone,
                               const WalkOptions& options = {});

}  // namespace ombrix::sync
