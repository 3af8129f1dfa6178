#include "commands/sync_commands.hpp"

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "sync/driver.hpp"

namespace ombrix::commands {

void register_sync_commands(CommandTable& table) {
  table.add(
      {"get_sync_status",
       RunsOn::CallingThread,
       {},
       [](AppState& state, const Json&) -> Result<Json> { return sync::to_json(state.status()); },
       "l'état de la synchronisation : phase, message, lastSync"});
  table.add({"sync_now",
             RunsOn::Runtime,
             {},
             [](AppState& state, const Json&) -> Result<Json> {
               // The outcome also reaches the page through the status event. A request dropped
               // because a pass is already running answers null at once.
               const sync::PassRun run = sync::run_once(state);
               if (!run.result) return run.result.error();
               return Json(nullptr);
             },
             "lance une passe de synchronisation et attend sa fin (son erreur si elle échoue)"});
}

}  // namespace ombrix::commands
