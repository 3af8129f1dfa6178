#include "commands/sync_commands.hpp"

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "app/driver.hpp"

namespace ombrix::commands {

void register_sync_commands(CommandTable& table) {
  table.add({"get_sync_status", RunsOn::CallingThread, {},
             [](AppState& state, const Json&) -> Result<Json> { return sync::to_json(state.status()); },
             "l'état de la synchronisation : phase, message, lastSync"});
  table.add({"sync_now", RunsOn::Runtime, {},
             [](AppState& state, const Json&) -> Result<Json> {
               // The pass's outcome reaches the page through the status event, not this answer.
               sync::run_once(state);
               return Json(nullptr);
             },
             "lance une passe de synchronisation et attend sa fin"});
}

}  // namespace ombrix::commands
