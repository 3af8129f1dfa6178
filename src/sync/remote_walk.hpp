// The walk of a zone on the drive: PROPFIND depth 1 folder by folder, with up to a few requests
// in flight at once, gathered into one map keyed by drive path. Used by the sync pass (and the
// benchmarks); one call owns its threads, which all end before it returns. The result does not
// depend on the order in which the answers arrive.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "app_error.hpp"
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
};

// Walks the zone. Each folder is listed once (a server that lists a folder below itself cannot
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
