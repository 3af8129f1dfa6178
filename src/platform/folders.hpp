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
// Creates the folder and any missing parent with mode 0700 whatever the umask, and brings an
// existing folder of ours down to 0700: the configuration, state and log folders hold document
// paths and account names. Fails with the local error of the folder (AppError::local, the
// folder named in full).
Status make_private_folder(const std::filesystem::path& folder);

// Why a folder cannot be trusted with this user's private files (the control socket): it is not a
// folder (a symbolic link is not followed), it belongs to another user, or group or others may
// write in it, so that they could put their own files there. Empty when it can. A missing folder
// gives "missing" set and no reason.
struct FolderTrust {
  bool missing = false;
  std::string reason;  // French, naming the folder
};
FolderTrust folder_trust(const std::filesystem::path& folder);

// The user's home folder ($HOME).
Result<std::filesystem::path> home_dir();
// The XDG user folder DOWNLOAD: XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads.
Result<std::filesystem::path> download_dir();

// $XDG_DATA_HOME/com.ombrix.desktop, else ~/.local/share/com.ombrix.desktop: the user
// installation's unpacked versions.
Result<std::filesystem::path> data_dir();

}  // namespace ombrix::platform
