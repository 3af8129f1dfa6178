// Start at login: get_autostart and set_autostart, over the platform's Autostart (none: both
// answer that it is not available here). Run on the calling thread, one at a time.
#pragma once

namespace ombrix::commands {

class CommandTable;

void register_autostart_commands(CommandTable& table);

}  // namespace ombrix::commands
