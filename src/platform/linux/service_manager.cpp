/*
 * Sends a state string to the service manager through sd_notify, and logs a warning with the error
 * number when sending fails.
 */
#include "platform/linux/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include "base/log.hpp"

namespace ombrix::platform::linux_impl {

void notify_service_manager(const std::string& state) {
  const int sent = sd_notify(0, state.c_str());
  if (sent < 0)
    log::warning(log::kLib, "message au gestionnaire de services non envoyé ({})", -sent);
}

}  // namespace ombrix::platform::linux_impl
