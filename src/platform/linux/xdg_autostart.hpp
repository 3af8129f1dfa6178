// Start at login through the desktop session's autostart folders (freedesktop.org Desktop
// Application Autostart): the user's entry in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart) and the system's in each $XDG_CONFIG_DIRS/autostart (else
// /etc/xdg/autostart), where the package installs one. The entry is named after the application
// (com.ombrix.desktop.desktop), so that the user's entry overrides the system's one, as the
// desktop's own start-up settings do. Plain files, no desktop service: the headless program uses
// it as well. Keeps no state; calls must not run at once (the commands' lane serialises them).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"

namespace ombrix::platform::linux_impl {

inline constexpr const char* kAutostartEntryName = "com.ombrix.desktop.desktop";

struct AutostartFolders {
  std::filesystem::path user;                 // the user's autostart folder
  std::vector<std::filesystem::path> system;  // the system's, most important first
};

// The folders the environment names.
AutostartFolders autostart_folders_from_environment();

// `program`: the absolute path the entry starts (the running program, or the user
// installation's `current` one so that the entry outlives updates).
//   enabled(): the user's entry when there is one, else the first system entry; an entry counts
//     as on unless it says Hidden=true or X-GNOME-Autostart-enabled=false; none: off.
//   set_enabled(true): writes the user's entry (atomically: a temporary file renamed into place)
//     with Exec= the quoted program and X-GNOME-Autostart-enabled=true.
//   set_enabled(false): removes the user's entry; when a system entry exists, writes instead a
//     user entry with Hidden=true, which the session reads as "do not start it".
// Failures are local errors naming the entry (the folder or file that could not be made).
std::unique_ptr<Autostart> make_xdg_autostart(AutostartFolders folders,
                                              std::filesystem::path program);

// One Exec= argument as the Desktop Entry Specification writes it: in double quotes, with '"',
// '`', '$' and '\' escaped by a backslash, '%' doubled, then the value's own escapes ("\\" for
// a backslash, "\n", "\t", "\r").
std::string exec_argument(std::string_view argument);

// The whole text of the user's entry that starts `program`.
std::string autostart_entry(const std::filesystem::path& program);

}  // namespace ombrix::platform::linux_impl
