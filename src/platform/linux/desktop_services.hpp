// Desktop services of a Linux session: notifications through libnotify and opening through GIO
// (the user's default browser, file manager and applications).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace ombrix::platform::linux_impl {

std::unique_ptr<Notifier> make_libnotify_notifier();

// The icon notifications carry: the installed icon's name ("com.ombrix.desktop") when an icon of
// that name is in one of `data_dirs`' hicolor themes, else the file of a build tree
// (`executable`'s folder/data/icons/128x128/com.ombrix.desktop.png) or of a user installation
// (`executable`'s folder/../share/icons/hicolor/scalable/apps/com.ombrix.desktop.svg) when there
// is one, else the name.
std::string notification_icon(const std::vector<std::filesystem::path>& data_dirs,
                              const std::filesystem::path& executable);
std::unique_ptr<Opener> make_gio_opener();
// True when a graphical session is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool display_available();

}  // namespace ombrix::platform::linux_impl
