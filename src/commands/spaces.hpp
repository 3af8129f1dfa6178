// Spaces and the session: the record the page keeps as its state, the list of known spaces,
// connecting a new or known space, activating one, switching and disconnecting. Activation and
// disconnection take the busy flag over (stopping a running pass and waiting for it), so they
// never overlap a pass; the locks are taken one at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "commands/command_table.hpp"
#include "config/config.hpp"

namespace ombrix::app {
class AppState;
struct Connection;
}  // namespace ombrix::app

namespace ombrix::commands {

struct Session {
  bool connected = false;
  std::optional<std::string> username;
  std::optional<std::string> org;
  std::string webdav_url;
  std::string app_url;
  std::string device_name;
  std::optional<std::string> sync_root;  // display text of the folder
  std::optional<std::string> sync_zone;
  bool notifications = true;
  std::optional<std::string> space_id;
  std::optional<config::SpaceKind> space_kind;
  std::size_t space_count = 0;
};

Json to_json(const Session& session);

// The session as it is now: settings first, then the connection (not nested).
Session session(const app::AppState& state);

// The active space rebuilt from the active members of the settings, when spaceId and username
// are both present.
std::optional<config::Space> active_space(const config::Settings& settings);
// The active space (if any) followed by the dormant ones.
std::vector<config::Space> all_spaces(const config::Settings& settings);

// 16 lowercase hexadecimal characters: the first 8 bytes of SHA-256 of "appUrl|username|id",
// where id is the service's space id when known, else the device token.
std::string local_space_id(const std::string& app_url, const std::string& username,
                           const std::string& service_id_or_token);

// Checks the token on the drive, asks the web API which space it belongs to (best effort), stores
// the token and activates the space.
Result<Session> connect_space(app::AppState& state, const std::string& webdav_url,
                              const std::string& app_url, const std::string& username,
                              const std::string& token,
                              const std::optional<std::string>& household);

// Makes the space the active one with the given connection (none: disconnected). A running pass
// is stopped first; fails with "Une synchronisation est en cours. Réessayez dans un instant."
// when it does not stop in time. When the
// settings cannot be saved, the settings in memory go back to the previous space, so the
// settings, the database and the connection always belong to one space.
Result<Session> activate_space(app::AppState& state, const config::Space& space,
                               std::shared_ptr<const app::Connection> connection);

void register_space_commands(CommandTable& table);

}  // namespace ombrix::commands
