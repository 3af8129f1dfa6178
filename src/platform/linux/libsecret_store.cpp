/*
 * Stores one secret per account in the Secret Service through libsecret's synchronous binary
 * calls, each keyed by the service and account attributes of one shared schema. find returns
 * nothing when no item matches. save stores or replaces the item in the default collection. erase
 * reports whether an item was removed. Every GError goes through keychain_error, which frees it
 * and chooses the wording.
 */
#include "platform/linux/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace ombrix::platform::linux_impl {
namespace {

constexpr const char* kService = "com.ombrix.desktop";

// The schema is a function-local static, so it is built once, thread-safely, on first use, and the
// returned pointer stays valid for the program's life.
const SecretSchema* schema() {
  // DONT_MATCH_NAME: items are found by their two attributes alone, whatever schema name another
  // client wrote them with.
  static const SecretSchema kSchema = {
      "com.ombrix.desktop.Token",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Turns a GError into the Keychain error of the matching description, and frees it.
AppError keychain_error(GError* error) {
  // D-Bus and I/O errors and a locked collection count as access failures; any other error, or a
  // null one, is reported as a storage failure.
  const std::string text = error != nullptr && error->message != nullptr ? error->message : "erreur inconnue";
  const bool access = error != nullptr &&
                      (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                       (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED));
  if (error != nullptr) g_error_free(error);
  if (access) return AppError::keychain("Couldn't access platform secure storage: " + text);
  return AppError::keychain("Platform secure storage failure: " + text);
}

class LibsecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> find(const std::string& account) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                            kService, "account", account.c_str(), nullptr);
    if (error != nullptr) return keychain_error(error);
    // No error and no value means there is no item for this account, which is not a failure.
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The length from secret_value_get is used, so a secret containing null bytes is kept whole;
    // the copy is made before the value is unreferenced.
    std::string secret(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  Status save(const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    // Storing with the same attributes replaces the existing item's secret: never two items.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = std::string(kService) + " (" + account + ")";
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        kService, "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return keychain_error(error);
    if (!stored) return AppError::keychain("Platform secure storage failure: élément non enregistré");
    return ok();
  }

  Result<bool> erase(const std::string& account) override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", kService,
                                                        "account", account.c_str(), nullptr);
    if (error != nullptr) return keychain_error(error);
    return removed != FALSE;
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store() { return std::make_unique<LibsecretStore>(); }

}  // namespace ombrix::platform::linux_impl
