/*
 * Settles a file by its two times alone: modification time compared with listing time, one second
 * either way.
 */
#include "sync/drive_settle.hpp"

#include <cstdint>

namespace ombrix::sync {

bool drive_version_unsettled(const webdav::RemoteEntry& entry) {
  if (entry.is_dir || entry.etag || !entry.last_modified || !entry.listed_at) return false;
  const std::int64_t listed_at = *entry.listed_at;
  // With listed_at 100, times 99 to 101 are unsettled; 98 or 102 count as settled.
  return *entry.last_modified >= listed_at - 1 && *entry.last_modified <= listed_at + 1;
}

}  // namespace ombrix::sync
