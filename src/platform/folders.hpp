// The per-user folders of the application (XDG base directories, bundle com.ombrix.desktop).
// Pure functions of the environment: tests isolate a run by setting HOME and the XDG_* variables.
#pragma once

#include <filesystem>
#include <string>

#include "base/app_error.hpp"

namespace ombrix::platform {

inline constexpr const char* kBundleId = "com.ombrix.desktop";

// $XDG_CONFIG_HOME/com.ombrix.desktop, else ~/.config/com.ombrix.desktop. Fails with the reason
// when neither variable gives an absolute folder.
Result<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME/com.ombrix.desktop, else ~/.cache/com.ombrix.desktop.
Result<std::filesystem::path> cache_dir();
// $XDG_STATE_HOME/com.ombrix.desktop/logs, else ~/.local/state/com.ombrix.desktop/logs.
Result<std::filesystem::path> log_dir();
// $XDG_RUNTIME_DIR/com.ombrix.desktop when XDG_RUNTIME_DIR is set, else the configuration folder.
Result<std::filesystem::path> runtime_dir();
// The user's home folder ($HOME).
Result<std::filesystem::path> home_dir();
// The XDG user folder DOWNLOAD: XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads.
Result<std::filesystem::path> download_dir();

// $XDG_DATA_HOME/com.ombrix.desktop, else ~/.local/share/com.ombrix.desktop: the user
// installation's unpacked versions.
Result<std::filesystem::path> data_dir();

}  // namespace ombrix::platform
