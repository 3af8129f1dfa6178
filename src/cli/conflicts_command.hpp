// `ombrix conflicts`: the conflict copies present in the mirrored folder, read from the settings
// and the folder itself (no instance is needed: the copies are local files). Runs on the calling
// thread of the command-line process.
#pragma once

#include <string>
#include <vector>

#include "sync/conflict_copies.hpp"

namespace ombrix::cli {

// The listing in French, lines ending in "\n": a count line, then for each copy its path and a
// line with its original, device, date and size; then how to resolve one. "Aucune copie de
// conflit." when there is none. Times are shown in the local time zone.
std::string render_conflicts(const std::vector<sync::ConflictCopy>& copies);

// Exit codes: 0 listed (none included), 1 no mirrored folder set or the folder could not be
// read, 2 an unknown argument.
int run_conflicts(const std::vector<std::string>& args);

}  // namespace ombrix::cli
