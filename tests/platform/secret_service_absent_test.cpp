// The credential store when no Secret Service can be reached: run without any D-Bus session
// (run_isolated clears DBUS_SESSION_BUS_ADDRESS and DISPLAY).
#include <gtest/gtest.h>

#include "platform/linux/libsecret_store.hpp"

namespace ombrix {
namespace {

TEST(SecretServiceAbsent, EveryOperationIsAnAccessFailure) {
  auto store = platform::linux_impl::make_libsecret_store();
  // The store's own text is the detail; the sentence is ours.
  const std::string prefix = "Couldn't access platform secure storage: ";
  auto read = store->find("0123456789abcdef");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Keychain);
  EXPECT_EQ(read.error().detail().rfind(prefix, 0), 0u) << read.error().detail();
  EXPECT_EQ(read.error().message().find("Couldn't"), std::string::npos);
  auto saved = store->save("0123456789abcdef", "jeton");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().detail().rfind(prefix, 0), 0u) << saved.error().detail();
}

}  // namespace
}  // namespace ombrix
