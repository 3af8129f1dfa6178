// The commands over conflict copies: list_conflicts (the copies present in the local folder) and
// resolve_conflict (keep the copy, the original, or both). Both touch only local files and run on
// the calling thread; the next sync pass carries a resolution to the drive.
#pragma once

namespace ombrix::commands {

class CommandTable;

void register_conflict_commands(CommandTable& table);

}  // namespace ombrix::commands
