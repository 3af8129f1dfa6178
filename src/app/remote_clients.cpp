/*
 * Hands out the active space's remote clients: the WebDAV client copied from the shared
 * connection, or a web API client built from the settings' app URL and the token read from the
 * credential store.
 */
#include "app/remote_clients.hpp"

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "config/credentials.hpp"

namespace ombrix::app {

Result<webdav::WebDavClient> drive_client(const AppState& state) {
  const std::shared_ptr<const Connection> connection = state.connection();
  if (!connection) return AppError::not_connected();
  return connection->client;
}

Result<cloud::CloudClient> cloud_client(const AppState& state) {
  const config::Settings settings = state.settings();
  Result<std::string> token =
      credentials::token_for_active_space(state.services().secrets, settings);
  if (!token) return token.error();
  return cloud::CloudClient::create(settings.app_url, *std::move(token));
}

}  // namespace ombrix::app
