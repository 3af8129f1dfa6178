/*
 * Lists and resolves the conflict copies found in the locally synced folder. Both commands first
 * need a saved sync root and zone. They then hand the work to the sync module's conflict-copy
 * functions and shape the result as JSON. Resolution also needs the platform trash and is refused,
 * with nothing changed, when there is none. Its arguments pass check_resolution before the handler
 * runs.
 */
#include "commands/conflicts.hpp"

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "sync/conflict_copies.hpp"

namespace ombrix::commands {
namespace {

struct Mirror {
  std::filesystem::path root;
  std::string zone;
};

// Both settings must be set; if either is missing, the command is refused before any file is
// looked at.
Result<Mirror> mirror_of(const config::Settings& settings) {
  if (!settings.sync_root || !settings.sync_zone)
    return AppError::other("Aucun dossier synchronisé : choisissez d'abord la zone et le dossier.");
  return Mirror{*settings.sync_root, *settings.sync_zone};
}

Result<Json> list_conflicts(app::AppState& state, const Json&) {
  Result<Mirror> mirror = mirror_of(state.settings());
  if (!mirror) return mirror.error();
  Result<std::vector<sync::ConflictCopy>> copies =
      sync::find_conflict_copies(mirror->root, mirror->zone);
  if (!copies) return copies.error();
  Json list = Json::array();
  // Each copy becomes one object with five keys, kept in insertion order because Json is an
  // ordered_json.
  for (const sync::ConflictCopy& copy : *copies) {
    Json item = Json::object();
    item["path"] = copy.path;
    item["originalPath"] = copy.original_path;
    item["device"] = copy.device;
    item["time"] = copy.time;
    item["size"] = copy.size;
    list.push_back(std::move(item));
  }
  return list;
}

Result<Json> resolve_conflict(app::AppState& state, const Json& args) {
  Result<Mirror> mirror = mirror_of(state.settings());
  if (!mirror) return mirror.error();
  const std::string keep_text = args.at("keep").get<std::string>();
  // check_resolution has already limited keep to the three words, so the final Both branch is
  // reached only for "both".
  const sync::KeepVersion keep = keep_text == "copy"       ? sync::KeepVersion::Copy
                                 : keep_text == "original" ? sync::KeepVersion::Original
                                                           : sync::KeepVersion::Both;
  // The trash is looked up before any file is touched, so a missing trash changes nothing.
  platform::Trash* trash = state.services().trash;
  if (trash == nullptr)
    return AppError::other("Pas de corbeille disponible : rien n'a été changé.");
  // An absent or null name becomes an empty string; check_resolution ensures name is a text
  // exactly when keep is "both".
  const std::string name = args.value("name", Json(nullptr)).is_string()
                               ? args.at("name").get<std::string>()
                               : std::string();
  Result<std::string> kept = sync::resolve_conflict_copy(
      mirror->root, mirror->zone, *trash, args.at("path").get<std::string>(), keep, name);
  if (!kept) return kept.error();
  Json answer = Json::object();
  // The answer carries the path of the kept file as the sync module returns it.
  answer["path"] = *kept;
  return answer;
}

// keep is one of the three words; name goes with "both" only, and "both" needs it.
std::string check_resolution(const Json& args) {
  // The table declares keep as a required Text, so this get cannot meet a wrong type. Example:
  // {keep: "both", name: null} is refused as a missing name, since null does not count as named.
  const std::string keep = args.at("keep").get<std::string>();
  if (keep != "copy" && keep != "original" && keep != "both")
    return "argument keep de resolve_conflict : \"copy\", \"original\" ou \"both\" attendu";
  const bool named = args.contains("name") && args.at("name").is_string();
  if (keep == "both" && !named) return "argument manquant pour resolve_conflict : name (avec both)";
  if (keep != "both" && named) return "argument name de resolve_conflict : seulement avec both";
  return {};
}

}  // namespace

void register_conflict_commands(CommandTable& table) {
  table.add_for_page(
      {"list_conflicts",
       RunsOn::CallingThread,
       {},
       list_conflicts,
       "les copies de conflit du dossier local : [{path, originalPath, device, time, size}]"});
  // check_resolution is passed as the spec's check member, which follows summary.
  table.add_for_page(
      {"resolve_conflict",
       RunsOn::CallingThread,
       {{"path", ArgType::Text}, {"keep", ArgType::Text}, {"name", ArgType::TextOrNull, false}},
       resolve_conflict,
       "règle un conflit : keep \"copy\" (la copie remplace l'original, mis à la "
       "corbeille), \"original\" (la copie va à la corbeille) ou \"both\" (la copie prend "
       "le nom name) ; répond {path} du fichier gardé",
       check_resolution});
}

}  // namespace ombrix::commands
