/*
 * Reads, saves and erases a space's device token in a SecretStore keyed by the space id, and
 * resolves the token of the settings' active space. Each function forwards to the store and adds
 * checks only on what comes back.
 */
#include "config/credentials.hpp"

#include "text/utf8.hpp"

namespace ombrix::credentials {

Result<std::optional<std::string>> read_token(platform::SecretStore& store,
                                              const std::string& space_id) {
  auto found = store.find(space_id);
  if (!found) return found.error();
  // An absent token passes through unchecked; only bytes that were actually stored are validated.
  if (*found && !text::is_valid_utf8(**found))
    return AppError::keychain("Data is not UTF-8 encoded");
  return found;
}

Status store_token(platform::SecretStore& store, const std::string& space_id,
                   const std::string& token) {
  return store.save(space_id, token);
}

Result<bool> delete_token(platform::SecretStore& store, const std::string& space_id) {
  return store.erase(space_id);
}

Result<std::string> token_for_active_space(platform::SecretStore& store,
                                           const config::Settings& settings) {
  if (!settings.space_id) return AppError::not_connected();
  auto token = read_token(store, *settings.space_id);
  if (!token) return token.error();
  // A failing store is reported as that error, and an empty store as not connected.
  if (!*token) return AppError::not_connected();
  return **token;
}

}  // namespace ombrix::credentials
