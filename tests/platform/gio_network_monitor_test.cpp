// GIO's network monitor as the program's NetworkMonitor, with GIO's own fallback monitor (chosen
// through GIO's extension point, as on a machine without NetworkManager): unmetered, and no call.
#include "platform/linux/gio_network_monitor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ombrix {
namespace {

TEST(GioNetworkMonitor, WithoutNetworkManagerEveryConnectionIsUnmetered) {
  ::setenv("GIO_USE_NETWORK_MONITOR", "base", 1);
  auto monitor = platform::linux_impl::make_gio_network_monitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_FALSE(monitor->is_metered());
  int calls = 0;
  monitor->on_change([&calls](bool) { ++calls; });
  EXPECT_FALSE(monitor->is_metered());
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace ombrix
