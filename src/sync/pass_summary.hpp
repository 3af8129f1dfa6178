// What a pass reports when it ends: its counts and the items it could not sync. Plain values,
// made by the pass on its own thread and handed to its caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::sync {

// One item that a pass could not sync while it went on with the others.
struct FailedItem {
  std::string path;        // drive path
  std::string message;     // the reason, one French sentence that does not repeat the path
  std::string detail;      // the technical detail (AppError::detail), may be empty
  std::int64_t at_ms = 0;  // when it was last tried, milliseconds since the epoch

  bool operator==(const FailedItem&) const = default;
};

// What a successful pass did.
struct PassSummary {
  std::vector<std::string> conflicts;  // file names of the conflict copies, in the order made
  std::uint64_t downloaded = 0;        // conflicts included
  std::uint64_t uploaded = 0;          // moves that fell back to an upload included
  std::uint64_t moved = 0;
  std::uint64_t removed_local = 0;
  std::uint64_t removed_remote = 0;
  std::uint64_t locked = 0;  // file actions skipped because the drive was scanning
  // Items this pass could not sync while it went on with the others. The pass is still a success
  // for the status (with warnings) and the alerts; the next pass tries them again.
  std::vector<FailedItem> failures = {};
  // Items left for the next pass, which the driver asks for at once: local files still being
  // written, and drive writes skipped because the drive's item is no longer the version this pass
  // listed (another device wrote meanwhile: a 412 answer, a fresh look that found it changed, or
  // a folder to delete that is not empty), drive files listed without an entity tag within their
  // own second, and uploads whose drive side could not be recorded as agreed yet.
  std::uint64_t deferred = 0;
  // Deletions held back because they would empty one side (mass-deletion guard), per side losing
  // the files, and whether a set was held while none waited for the user (told once by a
  // notification; a waiting set that changes is not told again).
  std::uint64_t held_local = 0;
  std::uint64_t held_remote = 0;
  bool held_new = false;

  bool operator==(const PassSummary&) const = default;
};

}  // namespace ombrix::sync
