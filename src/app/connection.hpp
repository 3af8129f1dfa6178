// The connection of the active space: its WebDAV client and the fingerprint of its device token
// (what the owner marker of the sync root is compared with). Immutable once built; AppState holds
// it behind a shared pointer, so a pass keeps its own copy while a command replaces it.
#pragma once

#include <memory>
#include <string>

#include "base/app_error.hpp"
#include "webdav/client.hpp"

namespace ombrix::app {

struct Connection {
  webdav::WebDavClient client;
  std::string token_fingerprint;  // owner_fingerprint of the device token
};

// Builds the client of a space (no network request). Fails as WebDavClient::create does.
Result<std::shared_ptr<const Connection>> make_connection(const std::string& webdav_url,
                                                          const std::string& username,
                                                          const std::string& token);

}  // namespace ombrix::app
