#include "commands/excluded_folders.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "app/driver.hpp"
#include "app/excluded_folders.hpp"
#include "app/sync_status.hpp"
#include "base/log.hpp"
#include "commands/command_table.hpp"
#include "config/config.hpp"

namespace ombrix::commands {
namespace {

Result<Json> list_excluded_folders(app::AppState& state, const Json&) {
  return Json(state.settings().excluded_folders);
}

// A folder newly left out must be one the drive holds: a misspelt path would otherwise leave
// nothing out and say it did. Folders already in the list are not asked again (one the drive has
// lost since may stay in the list, where it keeps its local copy out of the mirror).
Status check_on_drive(const app::Connection& connection, const std::string& folder) {
  Result<std::optional<webdav::RemoteEntry>> found = connection.client.stat(folder);
  if (!found) {
    if (found.error().kind() == ErrorKind::NotFound)
      return AppError::other(fmt::format(
          "Le dossier « {} » n'existe pas dans le coffre : rien n'a été changé.", folder));
    return found.error();
  }
  if (!*found || !(*found)->is_dir)
    return AppError::other(fmt::format(
        "« {} » n'est pas un dossier du coffre : seuls des dossiers peuvent être exclus.", folder));
  return ok();
}

Result<Json> set_excluded_folders(app::AppState& state, const Json& args) {
  const config::Settings before = state.settings();
  if (!before.sync_zone)
    return AppError::other("Aucune zone choisie : choisissez d'abord la zone à synchroniser.");
  std::vector<std::string> folders;
  for (const Json& item : args.at("paths")) {
    Result<std::string> normal =
        app::normal_excluded_folder(*before.sync_zone, item.get<std::string>());
    if (!normal) return normal.error();
    if (std::find(folders.begin(), folders.end(), *normal) == folders.end())
      folders.push_back(std::move(*normal));
  }
  std::vector<std::string> added;
  for (const std::string& folder : folders) {
    if (std::find(before.excluded_folders.begin(), before.excluded_folders.end(), folder) ==
        before.excluded_folders.end())
      added.push_back(folder);
  }
  if (!added.empty()) {
    const auto connection = state.connection();
    if (!connection) return AppError::not_connected();
    for (const std::string& folder : added) OMBRIX_TRY(check_on_drive(*connection, folder));
  }
  {
    // The running pass decided with the previous list: it is stopped, and the next one works
    // with the new list.
    Result<app::AppState::Work> work = state.take_over();
    if (!work) return work.error();
    Status saved = state.with_settings([&](config::Settings& settings) -> Status {
      if (settings.sync_zone != before.sync_zone)
        return AppError::other("La zone a changé entre-temps : rien n'a été changé.");
      settings.excluded_folders = folders;
      return config::save(settings);
    });
    if (!saved) return saved.error();
    app::SyncStatus status = state.status();
    status.excluded_folders = app::excluded_in_zone(state.settings());
    state.store_status(status);
    app::publish_status(state.services().events, status);
  }
  std::string listed;
  for (const std::string& folder : folders) listed += (listed.empty() ? "" : ", ") + folder;
  log::info(log::kCommands, "dossiers non synchronisés : {}", listed.empty() ? "aucun" : listed);
  app::kick(state);
  return Json(folders);
}

}  // namespace

void register_excluded_folder_commands(CommandTable& table) {
  table.add_for_page({"list_excluded_folders",
                      RunsOn::CallingThread,
                      {},
                      list_excluded_folders,
                      "les dossiers du coffre laissés hors de la synchronisation"});
  table.add_for_page({"set_excluded_folders",
                      RunsOn::Runtime,
                      {{"paths", ArgType::TextList}},
                      set_excluded_folders,
                      "choisit les dossiers de la zone laissés hors de la synchronisation (paths : "
                      "chemins du coffre) ; répond la liste enregistrée"});
}

}  // namespace ombrix::commands
