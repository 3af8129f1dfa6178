/*
 * Manages the accounts ("spaces") known to the settings: one active space held in the flat members
 * of Settings, and a dormant list. active_space and make_active convert between the two forms, and
 * all_spaces lists the active one first. Activation first stops any running pass and drops the
 * watcher, then opens the space's state database and saves the settings. Only after the save does
 * it install the database and connection, clear the sync state, start the watcher and kick a first
 * pass. connect_space, switch_space and disconnect all go through that path. The commands at the
 * end are registered to run either on the calling thread or on the runtime.
 */
#include "commands/spaces.hpp"

#include <openssl/sha.h>

#include <cstdio>
#include <future>
#include <tuple>

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "app/driver.hpp"
#include "app/watcher.hpp"
#include "auth/pairing.hpp"
#include "base/log.hpp"
#include "cloud/cloud.hpp"
#include "config/credentials.hpp"
#include "platform/folders.hpp"
#include "runtime/worker_pool.hpp"
#include "text/utf8.hpp"

namespace ombrix::commands {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Copies a space into the active members of the settings.
void make_active(config::Settings& settings, const config::Space& space) {
  // The inverse of active_space: a member copied here and read there survives a round trip between
  // active and dormant, so both lists must keep the same members.
  settings.space_id = space.id;
  settings.space_kind = space.kind;
  settings.org = space.org;
  settings.org_id = space.org_id;
  settings.username = space.username;
  settings.webdav_url = space.webdav_url;
  settings.app_url = space.app_url;
  settings.sync_root = space.sync_root;
  settings.sync_zone = space.sync_zone;
  settings.forced_writable = space.forced_writable;
  settings.forced_readonly = space.forced_readonly;
  settings.space_db = space.db;
  settings.excluded_folders = space.excluded_folders;
}

void reset_sync_state(app::AppState& state) {
  // Nothing from the space being left, neither its status nor its alert nor a pending change,
  // stays visible after the switch.
  state.changed = false;
  state.store_status(app::SyncStatus{});
  state.with_alert([](app::AlertState& alert) { alert = app::AlertState{}; });
}

// The connection of a dormant space from its stored token; none when there is no usable token.
std::shared_ptr<const app::Connection> connection_for(app::AppState& state,
                                                      const config::Space& space, bool warn) {
  auto token = credentials::read_token(state.services().secrets, space.id);
  // Either the read failed or no token is stored; both mean no connection, and a dormant space is
  // still activated without one.
  if (!token || !*token) {
    if (warn) log::warning(log::kCommands, "espace {} sans jeton dans le trousseau", space.id);
    return nullptr;
  }
  auto connection = app::make_connection(space.webdav_url, space.username, **token);
  // A connection that cannot be built also gives null, without a warning.
  return connection ? *connection : nullptr;
}

Result<Json> session_answer(const Result<Session>& result) {
  if (!result) return result.error();
  return to_json(*result);
}

}  // namespace

Json to_json(const Session& session) {
  Json out = Json::object();
  out["connected"] = session.connected;
  out["username"] = optional_text(session.username);
  out["org"] = optional_text(session.org);
  out["webdavUrl"] = session.webdav_url;
  out["appUrl"] = session.app_url;
  out["deviceName"] = session.device_name;
  out["syncRoot"] = optional_text(session.sync_root);
  out["syncZone"] = optional_text(session.sync_zone);
  out["notifications"] = session.notifications;
  out["spaceId"] = optional_text(session.space_id);
  // The kind goes out as its text form, or null when the space has none.
  out["spaceKind"] = session.space_kind ? Json(std::string(config::to_string(*session.space_kind)))
                                        : Json(nullptr);
  out["spaceCount"] = session.space_count;
  return out;
}

Session session(const app::AppState& state) {
  const config::Settings settings = state.settings();
  Session out;
  out.username = settings.username;
  out.org = settings.org;
  out.webdav_url = settings.webdav_url;
  out.app_url = settings.app_url;
  out.device_name = settings.device_name;
  // The sync root is converted to display text; the other members are copied as they are.
  if (settings.sync_root) out.sync_root = text::to_display(settings.sync_root->native());
  out.sync_zone = settings.sync_zone;
  out.notifications = settings.notifications;
  out.space_id = settings.space_id;
  out.space_kind = settings.space_kind;
  // Active plus dormant; zero when there is no active space and no dormant one.
  out.space_count = all_spaces(settings).size();
  out.connected = state.connection() != nullptr;
  return out;
}

std::optional<config::Space> active_space(const config::Settings& settings) {
  // There is no active space without both an identifier and a user name; disconnect resets both.
  if (!settings.space_id || !settings.username) return std::nullopt;
  config::Space space;
  space.id = *settings.space_id;
  space.kind = settings.space_kind;
  space.org = settings.org;
  space.org_id = settings.org_id;
  space.username = *settings.username;
  space.webdav_url = settings.webdav_url;
  space.app_url = settings.app_url;
  space.sync_root = settings.sync_root;
  space.sync_zone = settings.sync_zone;
  space.forced_writable = settings.forced_writable;
  space.forced_readonly = settings.forced_readonly;
  // A space recorded before it had a database name uses "state.db".
  space.db = settings.space_db.value_or("state.db");
  space.excluded_folders = settings.excluded_folders;
  return space;
}

std::vector<config::Space> all_spaces(const config::Settings& settings) {
  std::vector<config::Space> spaces;
  if (auto active = active_space(settings)) spaces.push_back(std::move(*active));
  spaces.insert(spaces.end(), settings.dormant.begin(), settings.dormant.end());
  return spaces;
}

std::string local_space_id(const std::string& app_url, const std::string& username,
                           const std::string& service_id_or_token) {
  // The "|" separators keep the three parts apart in the hashed text.
  const std::string text = app_url + "|" + username + "|" + service_id_or_token;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  char hex[3];
  // The first 8 bytes of the SHA-256 digest become 16 lower-case hex characters. A digest starting
  // 0x0a 0xff gives "0aff..." and so on; hex holds two digits plus the NUL that snprintf writes.
  for (int i = 0; i < 8; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

namespace {

// Steps of an activation that run under the busy flag (a running pass is stopped first); the
// watcher and the first pass start only once the flag is clear again, or the pass would be
// dropped.
Result<Session> swap_in_space(app::AppState& state, const config::Space& space,
                              std::shared_ptr<const app::Connection> connection) {
  // A running pass is stopped first: it must not go on writing into the space being left.
  Result<app::AppState::Work> work = state.take_over();
  if (!work) return work.error();

  // The old space's watcher is dropped before anything of the new space is opened.
  state.set_watcher(nullptr);
  auto config_dir = platform::config_dir();
  if (!config_dir)
    return AppError::other("dossier de données introuvable : " + config_dir.error().message());
  // The database file lives in the configuration folder under the space's own name.
  auto database = state::StateDb::open_or_replace(*config_dir / space.db);
  if (!database) return database.error();

  Status saved = state.with_settings([&](config::Settings& settings) -> Status {
    const config::Settings previous = settings;
    // The space being left becomes dormant unless it is the one being activated.
    if (auto active = active_space(settings); active && active->id != space.id)
      settings.dormant.push_back(std::move(*active));
    // The target is removed from the dormant list so that it is not listed twice once it becomes
    // active.
    std::erase_if(settings.dormant,
                  [&](const config::Space& dormant) { return dormant.id == space.id; });
    make_active(settings, space);
    Status written = config::save(settings);
    // Settings, database and connection must belong to one space: a failed save puts the
    // previous space back in memory.
    if (!written) settings = previous;
    return written;
  });
  if (!saved) return saved.error();

  // The database and connection are installed only after the save succeeded; an earlier failure
  // leaves the old ones in place.
  state.set_database(std::move(*database));
  state.set_connection(std::move(connection));
  reset_sync_state(state);
  // The session returned here reflects the new space, before the watcher starts.
  return session(state);
}

}  // namespace

Result<Session> activate_space(app::AppState& state, const config::Space& space,
                               std::shared_ptr<const app::Connection> connection) {
  auto activated = swap_in_space(state, space, std::move(connection));
  // A failed swap returns at once, so neither the watcher nor a pass starts.
  if (!activated) return activated;
  app::start_watcher(state);
  // The session is read again after the watcher starts.
  app::kick(state);
  return session(state);
}

Result<Session> connect_space(app::AppState& state, const std::string& webdav_url,
                              const std::string& app_url, const std::string& username,
                              const std::string& token,
                              const std::optional<std::string>& household) {
  auto connection = app::make_connection(webdav_url, username, token);
  if (!connection) return connection.error();
  // A stat of the drive root proves the token works before anything is stored or saved.
  auto root = (*connection)->client.stat("/");
  if (!root) return root.error();

  std::optional<cloud::SpaceInfo> info;
  // The web API is optional: if the client cannot be built or space() fails, info stays empty, and
  // so do the kind and the household identifier.
  if (auto api = cloud::CloudClient::create(app_url, token)) {
    if (auto reply = api->space()) info = std::move(*reply);
  }
  std::optional<config::SpaceKind> kind;
  if (info) {
    // An unknown kind is logged and left empty instead of failing the connection.
    kind = config::space_kind_from(info->kind);
    if (!kind) log::info(log::kCommands, "nature d'espace inconnue : {}", info->kind);
  }
  // The household name from the web API takes precedence over the one the caller passed.
  std::optional<std::string> org = info && info->name ? info->name : household;

  const config::Settings settings = state.settings();
  std::optional<config::Space> known;
  // The same account is the same user on the same service and household: the household by its
  // identifier at the web API, or by its name for a space recorded without one.
  for (const auto& space : all_spaces(settings)) {
    if (space.username != username || space.app_url != app_url) continue;
    // A space with a household identifier matches only when the web API answered with the same
    // identifier. A space without one matches on the same WebDAV address and household name.
    const bool same_household = space.org_id ? info && *space.org_id == info->id
                                             : space.webdav_url == webdav_url && space.org == org;
    if (same_household) {
      known = space;
      break;
    }
  }
  config::Space space;
  if (known) {
    space = *known;
  } else {
    // The identifier is derived from the web API's household identifier when there is one,
    // otherwise from the token, so the same inputs always give the same identifier and database
    // name.
    space.id = local_space_id(app_url, username, info ? info->id : token);
    space.db = "state-" + space.id + ".db";
    // The account this computer was disconnected from, paired again: the space's identifier (and
    // so its state database) is the same, and the folder, zone and overrides that "Déconnecter"
    // left in the settings are its own. They are taken back, so the mirror goes on as it stood.
    if (!settings.space_id && settings.space_db == space.db && settings.webdav_url == webdav_url) {
      space.sync_root = settings.sync_root;
      space.sync_zone = settings.sync_zone;
      space.forced_writable = settings.forced_writable;
      space.forced_readonly = settings.forced_readonly;
      space.excluded_folders = settings.excluded_folders;
    }
  }
  // The token is stored under the space identifier before activation.
  if (auto stored = credentials::store_token(state.services().secrets, space.id, token); !stored)
    return stored.error();
  // These are refreshed from the current answer even for a known space; the household identifier
  // is cleared when the web API gave nothing.
  space.kind = kind;
  space.org = org;
  space.org_id = info ? std::optional<std::string>(info->id) : std::nullopt;
  space.username = username;
  space.webdav_url = webdav_url;
  space.app_url = app_url;

  auto activated = activate_space(state, space, std::move(*connection));
  // Who was connected, so that pairing with the wrong account shows at once.
  if (activated) {
    log::info(log::kCommands, "compte connecté : {} du foyer {}", username,
              org.value_or("(foyer sans nom)"));
  }
  return activated;
}

namespace {

Result<Json> get_session(app::AppState& state, const Json&) { return to_json(session(state)); }

Result<Json> list_spaces(app::AppState& state, const Json&) {
  Json out = Json::array();
  for (const auto& space : all_spaces(state.settings())) {
    auto json = config::to_json(space);
    // One space that cannot be converted fails the whole list.
    if (!json) return json.error();
    out.push_back(std::move(*json));
  }
  return out;
}

Result<Json> switch_space(app::AppState& state, const Json& args) {
  const auto id = args.at("id").get<std::string>();
  const config::Settings settings = state.settings();
  // Asking for the active space changes nothing and answers the current session.
  if (settings.space_id && *settings.space_id == id) return to_json(session(state));
  auto found = std::find_if(settings.dormant.begin(), settings.dormant.end(),
                            [&](const config::Space& space) { return space.id == id; });
  if (found == settings.dormant.end()) return AppError::not_found();
  // A dormant space without a usable token is still activated, and its session then reports
  // connected as false.
  return session_answer(activate_space(state, *found, connection_for(state, *found, true)));
}

Result<Json> disconnect(app::AppState& state, const Json&) {
  const config::Settings settings = state.settings();
  if (settings.space_id) {
    // The token of the space being left is deleted before any switch.
    auto deleted = credentials::delete_token(state.services().secrets, *settings.space_id);
    if (!deleted) return deleted.error();
  }
  if (!settings.dormant.empty()) {
    const config::Space next = settings.dormant.front();
    auto connection = connection_for(state, next, false);
    // The disconnected space must not become dormant: forget it as the active one first, and
    // put it back if the activation does not happen (a pass is running).
    const auto forgotten = state.with_settings([](config::Settings& current) {
      auto previous = std::make_tuple(current.space_id, current.username, current.org);
      current.space_id.reset();
      current.username.reset();
      current.org.reset();
      return previous;
    });
    auto activated = activate_space(state, next, std::move(connection));
    if (!activated) {
      // When the activation fails, for example because take_over refused, the three members are
      // restored as they were.
      state.with_settings([&](config::Settings& current) {
        std::tie(current.space_id, current.username, current.org) = forgotten;
      });
    }
    return session_answer(activated);
  }
  // With no other space, the busy flag is taken, and the account members are cleared. The folder,
  // zone, overrides, database name and addresses stay in place for a later reconnection to take
  // back.
  Result<app::AppState::Work> work = state.take_over();
  if (!work) return work.error();
  Status saved = state.with_settings([](config::Settings& current) {
    current.username.reset();
    current.org.reset();
    current.space_id.reset();
    current.space_kind.reset();
    current.org_id.reset();
    return config::save(current);
  });
  if (!saved) return saved.error();
  state.set_connection(nullptr);
  reset_sync_state(state);
  state.set_watcher(nullptr);
  return to_json(session(state));
}

Result<Json> connect_with_token(app::AppState& state, const Json& args) {
  const config::Settings settings = state.settings();
  // The addresses come from the current settings; only the user name and token come from the
  // arguments.
  return session_answer(connect_space(state, settings.webdav_url, settings.app_url,
                                      args.at("username").get<std::string>(),
                                      args.at("token").get<std::string>(), std::nullopt));
}

// Pairs through the browser on the pool for blocking waits, then connects the space it names
// with the addresses the settings held when the command started.
Result<Json> connect_with_browser(app::AppState& state, const Json&) {
  // One settings copy is used for the whole pairing, so a change made meanwhile does not alter the
  // addresses used.
  const config::Settings settings = state.settings();
  // The promise is shared with the pool task, so it stays alive even if this function returns
  // first.
  auto waiting = std::make_shared<std::promise<Result<auth::PairingReply>>>();
  auto reply_future = waiting->get_future();
  // Ended by "Annuler" in the window (cancel_pairing) or by the application quitting.
  std::stop_source stop = state.begin_pairing();
  struct Registered {
    app::AppState& state;
    std::stop_source stop;
    // end_pairing runs on every return path, including early errors.
    ~Registered() { state.end_pairing(stop); }
  } registered{state, stop};
  // While on_quit lives, shutdown of the application requests the pairing's stop as well.
  std::stop_callback on_quit(state.services().shutting_down,
                             [stop]() mutable { stop.request_stop(); });
  auth::PairingOptions options;
  options.stop = stop.get_token();
  const bool submitted = state.services().blocking.submit([&state, settings, options, waiting] {
    waiting->set_value(auth::pair(settings, state.services().opener, options));
  });
  if (!submitted) return AppError::other("appairage interrompu : arrêt en cours");
  // This error remains the answer when get throws, for example when the task was dropped without
  // setting the promise.
  Result<auth::PairingReply> reply = AppError::other("appairage interrompu : arrêt en cours");
  try {
    reply = reply_future.get();
  } catch (const std::future_error&) {
    // The pool dropped the wait while shutting down.
  }
  if (!reply) return reply.error();
  return session_answer(connect_space(state, settings.webdav_url, settings.app_url, reply->username,
                                      reply->token, reply->org));
}

// Ends the browser pairings under way; each answers its own connect_with_browser with
// "appairage interrompu : annulé". Nothing under way: nothing happens.
Result<Json> cancel_pairing(app::AppState& state, const Json&) {
  // The log line appears only when at least one pairing was actually cancelled.
  const std::size_t cancelled = state.cancel_pairings();
  if (cancelled > 0) log::info(log::kCommands, "appairage annulé depuis la fenêtre");
  return Json(nullptr);
}

}  // namespace

void register_space_commands(CommandTable& table) {
  // Commands that only read or rewrite settings run on the calling thread; those that wait on the
  // network or the browser run on the runtime.
  table.add_for_page({"get_session",
                      RunsOn::CallingThread,
                      {},
                      get_session,
                      "la session : compte, dossier, zone"});
  table.add({"list_spaces",
             RunsOn::CallingThread,
             {},
             list_spaces,
             "les espaces connus, l'actif en premier"});
  table.add({"switch_space",
             RunsOn::CallingThread,
             {{"id", ArgType::Text}},
             switch_space,
             "active un espace connu"});
  table.add_for_page({"disconnect",
                      RunsOn::CallingThread,
                      {},
                      disconnect,
                      "déconnecte l'espace actif (le suivant devient actif)"});
  table.add({"connect_with_token",
             RunsOn::Runtime,
             {{"username", ArgType::Text}, {"token", ArgType::Text}},
             connect_with_token,
             "connecte un compte avec un nom d'utilisateur et un jeton"});
  table.add_for_page({"connect_with_browser",
                      RunsOn::Runtime,
                      {},
                      connect_with_browser,
                      "connecte cet ordinateur en l'approuvant dans le navigateur"});
  table.add_for_page({"cancel_pairing",
                      RunsOn::CallingThread,
                      {},
                      cancel_pairing,
                      "abandonne l'appairage dans le navigateur en cours"});
}

}  // namespace ombrix::commands
