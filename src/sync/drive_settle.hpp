// When a version of a drive file may be taken as the one the drive will keep showing. A drive
// that lists no entity tag describes a file by its size and its time in whole seconds only: a
// second write in the same second at the same size looks exactly like the first. Such a version
// is settled once its second is over by the drive's own clock; until then the sync pass leaves
// it for the next pass (the drive-side twin of the local kSettleTime rule). Plain functions.
#pragma once

#include "webdav/remote_entry.hpp"

namespace ombrix::sync {

// True when `entry` is a file listed without an entity tag whose modification time lies within
// the same whole second as the answer that listed it, or the second before, or the second after
// (a server may take its Date a little before it reads the files). A time further ahead is not a
// write in progress (a clock set wrong, a restored time): waiting would never settle it. Folders,
// files with an entity tag, and entries with no time or no listing time are settled.
bool drive_version_unsettled(const webdav::RemoteEntry& entry);

}  // namespace ombrix::sync
