// The network monitor of GIO (g_network_monitor_get_default: NetworkManager's view when it runs,
// "not metered" otherwise) as the program's NetworkMonitor. Created on the main thread, whose
// main context receives the monitor's "notify::network-metered" signal; destroyed there too.
#pragma once

#include <memory>

#include "platform/network_monitor.hpp"

namespace ombrix::platform::linux_impl {

std::unique_ptr<NetworkMonitor> make_gio_network_monitor();

}  // namespace ombrix::platform::linux_impl
