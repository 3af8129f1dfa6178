// The clients of the active space that the drive and account commands use: a copy of the live
// WebDAV client, and a web API client built for one command from the settings and the token in
// the credential store. Stateless functions over AppState; each lock is held only to copy a value.
#pragma once

#include "base/app_error.hpp"
#include "cloud/cloud.hpp"
#include "webdav/client.hpp"

namespace ombrix::app {

class AppState;

// A copy of the active space's WebDAV client. NotConnected when there is none.
Result<webdav::WebDavClient> drive_client(const AppState& state);

// A web API client for the active space: NotConnected without spaceId or without a stored token,
// the credential store's error as it is, or CloudClient::create's error.
Result<cloud::CloudClient> cloud_client(const AppState& state);

}  // namespace ombrix::app
