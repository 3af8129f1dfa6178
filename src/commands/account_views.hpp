// The account views: list_devices, revoke_device, get_storage, list_processing, list_guides and
// get_guide. Each runs on the worker pool, builds the web API client of the active space, makes
// exactly one call and passes the decoded records on (keys in their fixed order, absent values
// as null), unsorted and uncached.
#pragma once

#include "commands/command_table.hpp"

namespace ombrix::commands {

void register_account_view_commands(CommandTable& table);

}  // namespace ombrix::commands
