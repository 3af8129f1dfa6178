// Registration of every group of commands into the command table. Each group lives in its own
// file pair and adds its commands here.
#pragma once

namespace ombrix::commands {

class CommandTable;

void register_all_commands(CommandTable& table);

}  // namespace ombrix::commands
