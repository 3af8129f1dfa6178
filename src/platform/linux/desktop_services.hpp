// Desktop services of a Linux session: notifications through libnotify and opening through GIO
// (the user's default browser, file manager and applications).
#pragma once

#include <memory>

#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace ombrix::platform::linux_impl {

std::unique_ptr<Notifier> make_libnotify_notifier();
std::unique_ptr<Opener> make_gio_opener();
// True when a graphical session is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool display_available();

}  // namespace ombrix::platform::linux_impl
