// Tells the service manager (systemd) how the process is doing through sd_notify: "READY=1" once
// the control socket listens, "STOPPING=1" when the program starts to shut down. Does nothing when
// the process was not started by a service manager (NOTIFY_SOCKET unset). Safe from any thread.
#pragma once

#include <string>

namespace ombrix::platform::linux_impl {

void notify_service_manager(const std::string& state);

}  // namespace ombrix::platform::linux_impl
