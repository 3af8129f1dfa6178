// The sharing commands: share_file, list_share_links and revoke_share_link. Each runs on the
// worker pool, builds the web API client of the active space and makes exactly one call.
#pragma once

#include "commands/command_table.hpp"

namespace ombrix::commands {

void register_sharing_commands(CommandTable& table);

}  // namespace ombrix::commands
