// Which local folders may be mirrored. Everything below a sync root is uploaded into a zone that
// other people share, and whatever they put in the zone is written below it: the root may not be
// the system, the home folder itself, one of the program's own folders (settings, state, tokens,
// logs, installed versions), nor overlap the folder of another space. Pure functions of their
// arguments (the environment is read only by protected_folders): safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "config/config.hpp"

namespace ombrix::app {

// Another space's sync root, with the name the user knows that space by.
struct OtherSyncRoot {
  std::filesystem::path root;
  std::string label;
};

// The folders a sync root must keep clear of.
struct ProtectedFolders {
  std::filesystem::path home;  // empty when unknown
  // The program's own: configuration (with the token files), state and logs, data (the
  // installed versions), cache, runtime.
  std::vector<std::filesystem::path> own;
  std::vector<OtherSyncRoot> other_roots;
};

// The folders of this user and of the other spaces of `settings`, from the environment (HOME and
// the XDG variables). A folder that cannot be worked out is left out.
ProtectedFolders protected_folders(const config::Settings& settings);

// Accepts `root` (an absolute path, existing or not) or refuses it with Other and one French
// sentence naming the folder and the reason. Refused: "/", the home folder itself, a folder that
// contains the home folder, the system's folders and what lies inside them (except below the home
// folder), a folder that is, contains or lies inside one of the program's own folders, and one
// that is, contains or lies inside another space's sync root. Symbolic links are resolved as far
// as the path exists, and both spellings are checked.
Status check_sync_root(const std::filesystem::path& root, const ProtectedFolders& folders);

// The folders a scan of any sync root never enters: the program's own and the other spaces'.
std::vector<std::filesystem::path> fenced_folders(const ProtectedFolders& folders);

}  // namespace ombrix::app
