#include "commands/sync_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "app/driver.hpp"
#include "app/excluded_folders.hpp"
#include "app/pause.hpp"
#include "app/sync_root_rules.hpp"
#include "app/watcher.hpp"
#include "base/log.hpp"
#include "commands/command_table.hpp"
#include "commands/spaces.hpp"
#include "config/config.hpp"
#include "config/credentials.hpp"
#include "platform/opener.hpp"
#include "sync/policy.hpp"
#include "webdav/http_client.hpp"

namespace ombrix::commands {
namespace {

void remove_all(std::vector<std::string>& list, const std::string& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// Moves a zone between the forced lists: true → forcedWritable, false → forcedReadonly,
// null → neither (back to what the drive reports).
Result<Json> set_zone_writable(app::AppState& state, const Json& args) {
  const auto path = args.at("path").get<std::string>();
  const auto writable = args.value("writable", Json(nullptr));
  auto saved = state.with_settings([&](config::Settings& settings) -> Status {
    remove_all(settings.forced_writable, path);
    remove_all(settings.forced_readonly, path);
    if (writable.is_boolean())
      (writable.get<bool>() ? settings.forced_writable : settings.forced_readonly).push_back(path);
    return config::save(settings);
  });
  if (!saved) return saved.error();
  return Json(nullptr);
}

// Whether two service addresses reach the same server (scheme, host and port); an address that
// does not parse matches none.
bool same_server(std::string_view before, std::string_view after) {
  const auto a = webdav::url_origin(before);
  return a && a == webdav::url_origin(after);
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Same folder: equal as texts, or component by component as paths.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& path) {
    auto out = path.lexically_normal();
    // "/x/" normalises to "/x/" (an empty last component): drop it.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
  };
  return a.native() == b.native() || normal(a) == normal(b);
}

// Takes the folder over for the connected account and the current zone: its owner marker is
// rewritten, and the bases kept, so the next pass goes on with the mirror as it stands. Without a
// connection or a zone no marker can be written: the old one is removed and the bases emptied,
// so the next pass starts afresh and writes the marker itself.
Status adopt_folder(app::AppState& state, const std::filesystem::path& path) {
  const auto connection = state.connection();
  const auto zone = state.settings().sync_zone;
  if (connection && zone) {
    return sync::write_owner(
        path, sync::Owner{connection->client.username(), connection->client.base_url(), *zone,
                          connection->token_fingerprint});
  }
  const auto marker = path / sync::kOwnerMarkerName;
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  if (ec) return AppError::local(ec.value(), LocalOp::Remove, marker.string());
  return state.database().clear();
}

Result<Json> set_sync_root(app::AppState& state, const Json& args) {
  const std::filesystem::path path = args.at("path").get<std::string>();
  const bool adopt = args.at("adopt").get<bool>();
  // A relative path would be read against each process's own working folder: one command could
  // mark one folder and a pass started elsewhere mirror another.
  if (path.empty() || !path.is_absolute()) {
    return AppError::other("Le dossier local doit être donné par un chemin absolu : « " +
                           path.string() + " ».");
  }
  // Confirming a folder of another account (adopt) never lifts these refusals.
  OMBRIX_TRY(app::check_sync_root(path, app::protected_folders(state.settings())));
  // The marker of this account's earlier device token (this computer paired again): the folder
  // is ours, its marker is rewritten with the new fingerprint.
  bool renew_marker = false;
  if (!adopt) {
    if (auto marker = sync::read_owner(path)) {
      const auto connection = state.connection();
      const auto zone = state.settings().sync_zone;
      const bool same_token = connection && marker->user == connection->client.username() &&
                              marker->credential == connection->token_fingerprint;
      renew_marker = !same_token && connection && zone &&
                     sync::same_account(*marker, sync::Owner{connection->client.username(),
                                                             connection->client.base_url(), *zone,
                                                             connection->token_fingerprint});
      const bool ours = same_token || renew_marker;
      if (!ours)
        return AppError::wrong_owner(
            "Ce dossier tient déjà le miroir d'un autre compte (" + marker->user + " · " +
            marker->zone +
            "). Ses fichiers seraient envoyés dans le coffre de ce compte-ci. "
            "Choisissez un autre dossier, ou confirmez.");
    }
  }
  {
    // A pass still writing for the previous folder is stopped before its bases are cleared.
    Result<app::AppState::Work> work = state.take_over();
    if (!work) return work.error();
    Status saved = state.with_settings([&](config::Settings& settings) -> Status {
      if (!settings.sync_root || !same_folder(*settings.sync_root, path)) {
        if (auto cleared = state.database().clear(); !cleared) return cleared.error();
      }
      settings.sync_root = path;
      return config::save(settings);
    });
    if (!saved) return saved.error();
  }
  if (adopt || renew_marker) OMBRIX_TRY(adopt_folder(state, path));
  Json answer = to_json(session(state));
  app::start_watcher(state);
  app::kick(state);
  return answer;
}

Result<Json> set_sync_zone(app::AppState& state, const Json& args) {
  const auto path = args.at("path").get<std::string>();
  {
    Result<app::AppState::Work> work = state.take_over();
    if (!work) return work.error();
    Status saved = state.with_settings([&](config::Settings& settings) -> Status {
      if (!settings.sync_zone || *settings.sync_zone != path) {
        if (auto cleared = state.database().clear(); !cleared) return cleared.error();
      }
      settings.sync_zone = path;
      // Folders left out of another zone mean nothing in this one.
      settings.excluded_folders = app::excluded_in_zone(settings);
      return config::save(settings);
    });
    if (!saved) return saved.error();
  }
  Json answer = to_json(session(state));
  app::kick(state);
  return answer;
}

Result<Json> set_notifications(app::AppState& state, const Json& args) {
  const bool enabled = args.at("enabled").get<bool>();
  Status saved = state.with_settings([&](config::Settings& settings) {
    settings.notifications = enabled;
    return config::save(settings);
  });
  if (!saved) return saved.error();
  return to_json(session(state));
}

Result<Json> set_hosts(app::AppState& state, const Json& args) {
  const std::string webdav_url = trim_trailing_slashes(args.at("webdavUrl").get<std::string>());
  const std::string app_url = trim_trailing_slashes(args.at("appUrl").get<std::string>());
  // The token travels with every request: refuse an address that would send it in the clear
  // before anything is saved.
  if (auto checked = webdav::check_base_url(webdav_url); !checked) return checked.error();
  if (auto checked = webdav::check_base_url(app_url); !checked) return checked.error();
  {
    // The pass running against the previous drive is stopped before its bases are cleared.
    Result<app::AppState::Work> work = state.take_over();
    if (!work) return work.error();
    bool host_changed = false;
    Status saved = state.with_settings([&](config::Settings& settings) -> Status {
      const bool drive_changed = settings.webdav_url != webdav_url;
      host_changed =
          !same_server(settings.webdav_url, webdav_url) || !same_server(settings.app_url, app_url);
      settings.webdav_url = webdav_url;
      settings.app_url = app_url;
      OMBRIX_TRY(config::save(settings));
      if (drive_changed) return state.database().clear();
      return ok();
    });
    if (!saved) return saved.error();
    const config::Settings settings = state.settings();
    if (settings.username && settings.space_id && host_changed) {
      // The token was issued by the previous service: it never goes to another server. It is
      // forgotten and this computer must be approved again by the new one.
      state.set_connection(nullptr);
      auto erased = credentials::delete_token(state.services().secrets, *settings.space_id);
      if (!erased) return erased.error();
      log::info(log::kCommands,
                "nouvelle adresse de service : le jeton de l'espace {} est oublié, une nouvelle "
                "connexion est nécessaire",
                *settings.space_id);
    } else if (settings.username && settings.space_id) {
      auto token = credentials::read_token(state.services().secrets, *settings.space_id);
      if (!token) return token.error();
      if (*token) {
        auto connection = app::make_connection(webdav_url, *settings.username, **token);
        state.set_connection(connection ? *connection : nullptr);
      }
    }
  }
  Json answer = to_json(session(state));
  app::kick(state);
  return answer;
}

// A bandwidth limit argument: null (no limit) or a whole number of KiB/s within the bounds.
// `which` names the limit in the refusal ("de réception", "d'envoi").
Result<std::optional<int>> bandwidth_limit(const Json& value, const char* which) {
  if (value.is_null()) return std::optional<int>();
  // Read as unsigned first: a number beyond the signed range must not wrap into the bounds.
  const bool fits =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() >= std::uint64_t{config::kMinBandwidthKiBps} &&
                value.get<std::uint64_t>() <= std::uint64_t{config::kMaxBandwidthKiBps}
          : value.get<std::int64_t>() >= config::kMinBandwidthKiBps &&
                value.get<std::int64_t>() <= config::kMaxBandwidthKiBps;
  if (!fits) {
    return AppError::other(fmt::format(
        "La limite {} doit être un nombre entier de Ko/s entre {} et {}, ou null pour ne pas "
        "limiter (reçu : {}).",
        which, config::kMinBandwidthKiBps, "10 000 000", value.dump()));
  }
  return std::optional<int>(value.get<int>());
}

// A whole number within [low, high] (read as unsigned first, as above); nothing when out of
// bounds.
std::optional<int> bounded(const Json& value, std::int64_t low, std::int64_t high) {
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() >= static_cast<std::uint64_t>(low) &&
                              value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                        : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
  if (!fits) return std::nullopt;
  return static_cast<int>(value.get<std::int64_t>());
}

// The optional members of set_sync_options: absent leaves the setting as it is.
struct PassOptions {
  std::optional<int> deletion_guard_percent;
  std::optional<int> transfer_concurrency;
};

Result<PassOptions> pass_options(const Json& args) {
  PassOptions options;
  if (const auto found = args.find("deletionGuardPercent"); found != args.end()) {
    options.deletion_guard_percent = bounded(*found, 0, 100);
    if (!options.deletion_guard_percent)
      return AppError::other(fmt::format(
          "Le seuil de suppression doit être un pourcentage entier entre 0 et 100 (reçu : {}).",
          found->dump()));
  }
  if (const auto found = args.find("transferConcurrency"); found != args.end()) {
    options.transfer_concurrency = bounded(*found, 1, config::kMaxTransferConcurrency);
    if (!options.transfer_concurrency)
      return AppError::other(fmt::format(
          "Le nombre de transferts simultanés doit être un nombre entier entre 1 et {} (reçu : "
          "{}).",
          config::kMaxTransferConcurrency, found->dump()));
  }
  return options;
}

Result<Json> get_sync_options(app::AppState& state, const Json&) {
  return sync_options_json(state.settings());
}

// Stores the options and applies the limits at once: transfers under way draw on the same
// budgets, so they speed up or slow down without being restarted.
Result<Json> set_sync_options(app::AppState& state, const Json& args) {
  const bool pause_on_metered = args.at("pauseOnMetered").get<bool>();
  auto download = bandwidth_limit(args.at("maxDownloadKiBps"), "de réception");
  if (!download) return download.error();
  auto upload = bandwidth_limit(args.at("maxUploadKiBps"), "d'envoi");
  if (!upload) return upload.error();
  auto for_passes = pass_options(args);
  if (!for_passes) return for_passes.error();
  Status saved = state.with_settings([&](config::Settings& settings) -> Status {
    settings.pause_on_metered = pause_on_metered;
    settings.max_download_kibps = *download;
    settings.max_upload_kibps = *upload;
    // Each pass copies the settings when it starts: these reach the next one.
    if (for_passes->deletion_guard_percent)
      settings.deletion_guard_percent = *for_passes->deletion_guard_percent;
    if (for_passes->transfer_concurrency)
      settings.transfer_concurrency = *for_passes->transfer_concurrency;
    OMBRIX_TRY(config::save(settings));
    // Under the settings lock, so that two changes reach the budgets in the order they are saved.
    state.transfer_limits->set(settings.max_download_kibps, settings.max_upload_kibps);
    return ok();
  });
  if (!saved) return saved.error();
  // On a metered connection, turning the option on pauses now and turning it off resumes.
  app::refresh_metered_pause(state);
  return sync_options_json(state.settings());
}

Result<Json> reveal_sync_root(app::AppState& state, const Json&) {
  const auto root = state.settings().sync_root;
  if (!root) return AppError::other("Aucun dossier local choisi.");
  if (auto opened = state.services().opener.open_path(*root); !opened)
    return AppError::other("Le dossier local n'a pas pu être ouvert : ouvrez « " + root->string() +
                           " » depuis votre gestionnaire de fichiers.")
        .with_detail(opened.error().detail().empty() ? opened.error().message()
                                                     : opened.error().detail());
  return Json(nullptr);
}

}  // namespace

nlohmann::ordered_json sync_options_json(const config::Settings& settings) {
  const auto limit = [](const std::optional<int>& kibps) {
    return kibps ? Json(*kibps) : Json(nullptr);
  };
  Json options = Json::object();
  options["pauseOnMetered"] = settings.pause_on_metered;
  options["maxDownloadKiBps"] = limit(settings.max_download_kibps);
  options["maxUploadKiBps"] = limit(settings.max_upload_kibps);
  options["deletionGuardPercent"] = settings.deletion_guard_percent;
  options["transferConcurrency"] = settings.transfer_concurrency;
  return options;
}

void register_sync_setting_commands(CommandTable& table) {
  table.add_for_page({"set_sync_root",
                      RunsOn::CallingThread,
                      {{"path", ArgType::Text}, {"adopt", ArgType::Boolean}},
                      set_sync_root,
                      "choisit le dossier local (adopt : reprend un dossier d'un autre compte)"});
  table.add_for_page({"set_sync_zone",
                      RunsOn::CallingThread,
                      {{"path", ArgType::Text}},
                      set_sync_zone,
                      "choisit la zone du coffre à synchroniser"});
  table.add_for_page({"set_notifications",
                      RunsOn::CallingThread,
                      {{"enabled", ArgType::Boolean}},
                      set_notifications,
                      "active ou coupe les notifications"});
  table.add({"set_hosts",
             RunsOn::CallingThread,
             {{"webdavUrl", ArgType::Text}, {"appUrl", ArgType::Text}},
             set_hosts,
             "change les adresses du coffre et de l'application web"});
  table.add(
      {"set_zone_writable",
       RunsOn::CallingThread,
       {{"path", ArgType::Text}, {"writable", ArgType::BooleanOrNull, false}},
       set_zone_writable,
       "force une zone en écriture (true), en lecture seule (false) ou selon le coffre (null)"});
  table.add_for_page({"get_sync_options",
                      RunsOn::CallingThread,
                      {},
                      get_sync_options,
                      "options de synchronisation : pause sur réseau limité, limites de débit "
                      "(Ko/s), seuil de suppression (%), transferts simultanés"});
  table.add_for_page({"set_sync_options",
                      RunsOn::CallingThread,
                      {{"pauseOnMetered", ArgType::Boolean},
                       {"maxDownloadKiBps", ArgType::IntegerOrNull},
                       {"maxUploadKiBps", ArgType::IntegerOrNull},
                       {"deletionGuardPercent", ArgType::Integer, false},
                       {"transferConcurrency", ArgType::Integer, false}},
                      set_sync_options,
                      "pause sur réseau limité et limites de débit en Ko/s (null : sans limite), "
                      "appliquées aussitôt ; seuil de suppression (0 à 100 %) et transferts "
                      "simultanés (1 à 16), absents : inchangés, pour la passe suivante"});
  table.add_for_page({"reveal_sync_root",
                      RunsOn::CallingThread,
                      {},
                      reveal_sync_root,
                      "montre le dossier local dans le gestionnaire de fichiers"});
}

}  // namespace ombrix::commands
