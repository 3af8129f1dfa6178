// The credential store when no Secret Service can be reached: run without any D-Bus session
// (run_isolated clears DBUS_SESSION_BUS_ADDRESS and DISPLAY).
#include <gtest/gtest.h>

#include "platform/linux/libsecret_store.hpp"

namespace ombrix {
namespace {

TEST(SecretServiceAbsent, EveryOperationIsAnAccessFailure) {
  auto store = platform::linux_impl::make_libsecret_store();
  const std::string prefix = "Trousseau système inaccessible : Couldn't access platform secure storage: ";
  auto read = store->find("0123456789abcdef");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Keychain);
  EXPECT_EQ(read.error().message().rfind(prefix, 0), 0u) << read.error().message();
  auto saved = store->save("0123456789abcdef", "jeton");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().rfind(prefix, 0), 0u) << saved.error().message();
}

}  // namespace
}  // namespace ombrix
