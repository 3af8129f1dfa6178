// The Secret Service (gnome-keyring, KWallet…) through libsecret: one item per account with the
// attributes service = com.ombrix.desktop and account = the space id, the secret stored as is.
// Calls block until the service answers; safe from any thread.
#pragma once

#include <memory>

#include "platform/secret_store.hpp"

namespace ombrix::platform::linux_impl {

std::unique_ptr<SecretStore> make_libsecret_store();

}  // namespace ombrix::platform::linux_impl
