// Device tokens, one per space, kept in the platform's credential store (account = space id).
// Stateless functions over a SecretStore; safe from any thread. A token never goes to a file or
// a log.
#pragma once

#include <optional>
#include <string>

#include "base/app_error.hpp"
#include "config/config.hpp"
#include "platform/secret_store.hpp"

namespace ombrix::credentials {

// The token of a space; nothing when none is stored; Keychain error when the store fails or the
// stored bytes are not UTF-8 ("Data is not UTF-8 encoded").
Result<std::optional<std::string>> read_token(platform::SecretStore& store,
                                              const std::string& space_id);
Status store_token(platform::SecretStore& store, const std::string& space_id,
                   const std::string& token);
// False when there was no item (no-such-item).
Result<bool> delete_token(platform::SecretStore& store, const std::string& space_id);
// NotConnected without spaceId or without a stored token.
Result<std::string> token_for_active_space(platform::SecretStore& store,
                                           const config::Settings& settings);

}  // namespace ombrix::credentials
