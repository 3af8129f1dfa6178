#include "commands/sync_commands.hpp"

#include "app/app_state.hpp"
#include "app/driver.hpp"
#include "app/excluded_folders.hpp"
#include "app/pause.hpp"
#include "app/sync_status.hpp"
#include "commands/command_table.hpp"

namespace ombrix::commands {
namespace {

// The stored status, with the folders left out as the settings say now (a change made since the
// last pass shows at once).
Json current_status(app::AppState& state) {
  app::SyncStatus status = state.status();
  status.excluded_folders = app::excluded_in_zone(state.settings());
  return app::to_json(status);
}

// [{side, paths, count}] for each side that has deletions held back: "local" (files of this
// computer deleted on the drive) or "remote" (drive files deleted here). Read from the state
// database, so another process sees what the running instance held.
Result<Json> list_held_deletions(app::AppState& state, const Json&) {
  Json held = Json::array();
  for (state::HeldSide side : {state::HeldSide::Local, state::HeldSide::Remote}) {
    Result<state::HeldDeletions> found = state.database().held_deletions(side);
    if (!found) return found.error();
    if (found->paths.empty()) continue;
    Json item = Json::object();
    item["side"] = state::to_string(side);
    item["paths"] = found->paths;
    item["count"] = found->paths.size();
    item["approved"] = found->approved;
    held.push_back(std::move(item));
  }
  return held;
}

// Both change what a running pass may be deciding about: a running pass is stopped first, and a
// new one carries the change out. The window learns at once that the held sets were answered:
// the status goes to "syncing" (the pass that carries the answer out starts now) and the command
// answers the held sets as they now stand.
template <class F>
Result<Json> after_stopping_the_pass(app::AppState& state, F&& change) {
  {
    Result<app::AppState::Work> work = state.take_over();
    if (!work) return work.error();
    if (Status done = change(); !done) return done.error();
    // While paused the answer waits for the pass after the pause.
    state.store_status(state.pause() ? app::paused_status(state.status())
                                     : app::syncing_status(state.status()));
    app::publish_status(state.services().events, state.status());
  }
  app::kick(state);
  return list_held_deletions(state, Json::object());
}

}  // namespace

void register_sync_commands(CommandTable& table) {
  table.add_for_page(
      {"get_sync_status",
       RunsOn::CallingThread,
       {},
       [](app::AppState& state, const Json&) -> Result<Json> { return current_status(state); },
       "l'état de la synchronisation : phase, message, lastSync"});
  table.add({"get_pass_progress",
             RunsOn::CallingThread,
             {},
             [](app::AppState& state, const Json&) -> Result<Json> {
               // Null while no pass runs, and while the running one has not planned yet.
               const auto progress = state.pass_progress();
               const auto counts = progress ? progress->snapshot() : std::nullopt;
               if (!counts) return Json(nullptr);
               return Json(sync::to_json(*counts));
             },
             "la passe en cours : filesTotal, filesDone, bytesTotal, bytesDone, current, "
             "running (null sans passe)"});
  table.add_for_page(
      {"sync_now",
       RunsOn::Runtime,
       {},
       [](app::AppState& state, const Json&) -> Result<Json> {
         // The outcome also reaches the page through the status event. A request dropped
         // because a pass is already running answers null at once. While paused nothing
         // starts: the page hears the paused status again.
         const app::PassRun run = app::run_once(state);
         if (run.paused) app::publish_status(state.services().events, state.status());
         if (!run.result) return run.result.error();
         return Json(nullptr);
       },
       "lance une passe de synchronisation et attend sa fin (son erreur si elle échoue ; en "
       "pause, l'erreur « Synchronisation en pause »)",
       {},
       false,
       // From the command line a pass that did not run while paused is an error: a script that
       // asked for a pass must not take the silence for a success.
       [](app::AppState& state, const Json&) -> Result<Json> {
         const app::PassRun run = app::run_once(state);
         if (run.paused) return AppError::other(app::kPausedText);
         if (!run.result) return run.result.error();
         return Json(nullptr);
       }});
  table.add_for_page(
      {"pause_sync",
       RunsOn::CallingThread,
       {{"minutes", ArgType::IntegerOrNull, false}},
       [](app::AppState& state, const Json& args) -> Result<Json> {
         const Json minutes = args.value("minutes", Json(nullptr));
         std::optional<int> duration;
         if (!minutes.is_null()) {
           const auto value = minutes.get<std::int64_t>();
           if (value < 1 || value > app::kMaxPauseMinutes)
             return AppError::other(
                 "Durée de pause invalide : de 1 à 10080 minutes, ou null pour attendre la "
                 "reprise.");
           duration = static_cast<int>(value);
         }
         auto paused = app::pause_sync(state, duration);
         if (!paused) return paused.error();
         return Json(app::to_json(*paused));
       },
       "suspend la synchronisation (minutes : 1 à 10080, null jusqu'à resume_sync) ; répond "
       "l'état"});
  table.add_for_page({"resume_sync",
                      RunsOn::CallingThread,
                      {},
                      [](app::AppState& state, const Json&) -> Result<Json> {
                        auto resumed = app::resume_sync(state);
                        if (!resumed) return resumed.error();
                        return Json(app::to_json(*resumed));
                      },
                      "reprend la synchronisation et lance une passe aussitôt ; répond l'état"});
  table.add_for_page(
      {"retry_failed_items",
       RunsOn::Runtime,
       {},
       [](app::AppState& state, const Json&) -> Result<Json> {
         // Failed items wait for no delay of their own: every pass tries them again. This one
         // runs now and answers the status it ends with (a failure of the whole pass included:
         // the status tells it), so the page sees at once which items still fail.
         (void)app::run_once(state);
         return current_status(state);
       },
       "réessaie tout de suite les éléments en échec (une passe) et répond le nouvel état"});
  table.add_for_page({"list_held_deletions",
                      RunsOn::CallingThread,
                      {},
                      list_held_deletions,
                      "les suppressions retenues : [{side, paths, count, approved}]"});
  table.add_for_page(
      {"apply_held_deletions",
       RunsOn::CallingThread,
       {},
       [](app::AppState& state, const Json&) -> Result<Json> {
         return after_stopping_the_pass(state,
                                        [&] { return state.database().approve_held_deletions(); });
       },
       "confirme les suppressions retenues : la passe lancée aussitôt les fait, si elles n'ont "
       "pas changé ; répond les suppressions retenues restantes"});
  table.add_for_page(
      {"restore_held_deletions",
       RunsOn::CallingThread,
       {},
       [](app::AppState& state, const Json&) -> Result<Json> {
         return after_stopping_the_pass(state,
                                        [&] { return state.database().restore_held_deletions(); });
       },
       "renonce aux suppressions retenues : la passe lancée aussitôt recopie ces fichiers de "
       "l'autre côté ; répond les suppressions retenues restantes"});
}

}  // namespace ombrix::commands
