/*
 * Builds the immutable connection of a space: a WebDAV client from the URL, username and token,
 * paired with the token's owner fingerprint; a client error is passed back unchanged.
 */
#include "app/connection.hpp"

#include "sync/policy.hpp"

namespace ombrix::app {

Result<std::shared_ptr<const Connection>> make_connection(const std::string& webdav_url,
                                                          const std::string& username,
                                                          const std::string& token) {
  auto client = webdav::WebDavClient::create(webdav_url, username, token);
  if (!client) return client.error();
  return std::make_shared<const Connection>(
      Connection{std::move(*client), sync::owner_fingerprint(token)});
}

}  // namespace ombrix::app
