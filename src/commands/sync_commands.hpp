// The commands that read or run the sync engine: get_sync_status and get_pass_progress (on the
// calling thread), sync_now (on the runtime; answers when its pass is over, or at once when one
// is running), and the held deletions.
#pragma once

namespace ombrix::commands {

class CommandTable;

void register_sync_commands(CommandTable& table);

}  // namespace ombrix::commands
