#include "commands/registry.hpp"

#include "commands/command_table.hpp"

namespace ombrix::commands {

void register_all_commands(CommandTable& table) { (void)table; }

}  // namespace ombrix::commands
