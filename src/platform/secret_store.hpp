// The platform's credential store (the Secret Service on Linux), one secret per account under the
// service com.ombrix.desktop. Calls block until the store answers; implementations keep no state
// that needs locking by callers and may be called from any thread. Failures are Keychain errors
// carrying the store's description.
#pragma once

#include <optional>
#include <string>

#include "base/app_error.hpp"

namespace ombrix::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret's bytes as stored; nothing when no item exists for the account.
  virtual Result<std::optional<std::string>> find(const std::string& account) = 0;
  // Replaces the secret of an existing item, or adds one: never two items for one account.
  virtual Status save(const std::string& account, const std::string& secret) = 0;
  // Removes the item; false when there was none.
  virtual Result<bool> erase(const std::string& account) = 0;
};

}  // namespace ombrix::platform
