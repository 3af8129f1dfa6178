/*
 * Fills one command table by calling each command group's registration function in turn, from the
 * sync commands to the account views. Each group adds its own commands, and this file keeps no
 * state of its own.
 */
#include "commands/registry.hpp"

#include "commands/account_views.hpp"
#include "commands/autostart.hpp"
#include "commands/command_table.hpp"
#include "commands/conflicts.hpp"
#include "commands/excluded_folders.hpp"
#include "commands/files.hpp"
#include "commands/listing.hpp"
#include "commands/sharing.hpp"
#include "commands/spaces.hpp"
#include "commands/sync_commands.hpp"
#include "commands/sync_settings.hpp"

namespace ombrix::commands {

void register_all_commands(CommandTable& table) {
  register_sync_commands(table);
  register_sync_setting_commands(table);
  register_autostart_commands(table);
  register_excluded_folder_commands(table);
  register_conflict_commands(table);
  register_space_commands(table);
  register_listing_commands(table);
  register_file_commands(table);
  register_sharing_commands(table);
  register_account_view_commands(table);
}

}  // namespace ombrix::commands
