/*
 * Reads and changes whether the program starts at login, through the platform's Autostart service
 * held in the app state's services. Both commands answer {enabled} read back from the service, so
 * after a change the reply shows the state the service reports, not the value that was asked for.
 */
#include "commands/autostart.hpp"

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "commands/command_table.hpp"
#include "platform/autostart.hpp"

namespace ombrix::commands {
namespace {

// Turns a missing service into an Other error, so both commands refuse in one place when the
// platform offers no autostart.
Result<platform::Autostart*> autostart_of(app::AppState& state) {
  if (state.services().autostart == nullptr)
    return AppError::other("Le démarrage à l'ouverture de session n'est pas disponible ici.");
  return state.services().autostart;
}

Result<Json> answer(const platform::Autostart& autostart) {
  Result<bool> enabled = autostart.enabled();
  if (!enabled) return enabled.error();
  Json json = Json::object();
  json["enabled"] = *enabled;
  return json;
}

Result<Json> get_autostart(app::AppState& state, const Json&) {
  auto autostart = autostart_of(state);
  if (!autostart) return autostart.error();
  return answer(**autostart);
}

// Answers the state read back, so the page shows what the session will do.
Result<Json> set_autostart(app::AppState& state, const Json& args) {
  // The table declares enabled as a required Boolean, and check_arguments runs before any handler,
  // so the key is present and boolean here.
  const bool enabled = args.at("enabled").get<bool>();
  auto autostart = autostart_of(state);
  if (!autostart) return autostart.error();
  // If the platform refuses the change, its error is returned and nothing is logged or read back.
  OMBRIX_TRY((*autostart)->set_enabled(enabled));
  log::info(log::kCommands, "démarrage à l'ouverture de session : {}",
            enabled ? "activé" : "désactivé");
  return answer(**autostart);
}

}  // namespace

void register_autostart_commands(CommandTable& table) {
  table.add_for_page({"get_autostart",
                      RunsOn::CallingThread,
                      {},
                      get_autostart,
                      "si Ombrix démarre à l'ouverture de session"});
  table.add_for_page({"set_autostart",
                      RunsOn::CallingThread,
                      {{"enabled", ArgType::Boolean}},
                      set_autostart,
                      "fait démarrer Ombrix à l'ouverture de session (ou non)"});
}

}  // namespace ombrix::commands
