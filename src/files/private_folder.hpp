// Folders private to this user: making them (mode 0700) and telling whether one can be trusted
// with private files. Pure file-system functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/app_error.hpp"

namespace ombrix::files {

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

}  // namespace ombrix::files
