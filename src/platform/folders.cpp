/*
 * Finds the user's folders from the XDG environment variables, falling back to folders under
 * $HOME. A variable counts only when it holds an absolute path; an unset or relative one falls
 * through to the fallback. Every application folder ends in kBundleId, and the log folder adds
 * "logs" below it. No folder is created here.
 */
#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "files/file_io.hpp"

namespace ombrix::platform {
namespace {

// An environment variable that holds an absolute path, or an empty path.
std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return std::filesystem::path(value);
}

// $VAR, else $HOME/fallback; the folder is not created here.
Result<std::filesystem::path> base_dir(const char* variable, const char* fallback) {
  if (auto from_env = absolute_env(variable); !from_env.empty()) return from_env;
  auto home = home_dir();
  if (!home) return home.error();
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  auto home = absolute_env("HOME");
  if (home.empty()) return AppError::other("HOME n'est pas défini");
  return home;
}

Result<std::filesystem::path> config_dir() {
  auto base = base_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base.error();
  return *base / kBundleId;
}

Result<std::filesystem::path> cache_dir() {
  auto base = base_dir("XDG_CACHE_HOME", ".cache");
  if (!base) return base.error();
  return *base / kBundleId;
}

Result<std::filesystem::path> log_dir() {
  auto base = base_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base.error();
  return *base / kBundleId / "logs";
}

Result<std::filesystem::path> runtime_dir() {
  // Without XDG_RUNTIME_DIR, the runtime folder is the configuration folder.
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime / kBundleId;
  return config_dir();
}

Result<std::filesystem::path> download_dir() {
  auto home = home_dir();
  if (!home) return home.error();
  // user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Téléchargements".
  auto config_base = base_dir("XDG_CONFIG_HOME", ".config");
  // When user-dirs.dirs is missing the stream fails and the loop reads no line.
  if (config_base) {
    std::ifstream dirs(*config_base / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(dirs, line)) {
      // Keeps only lines that start with the key and end in a quote; the size check makes sure the
      // closing quote is not the key's own opening one.
      if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      // "$HOME/Téléchargements" skips the six characters "$HOME/" and gives home /
      // "Téléchargements"; a bare "$HOME" skips five and gives the home folder.
      if (value.rfind("$HOME", 0) == 0) return *home / value.substr(value.size() > 5 ? 6 : 5);
      // A value that is neither $HOME-based nor absolute is skipped, and the search goes on with
      // the next line.
      if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    }
  }
  // After the file, the environment variable, then ~/Downloads.
  if (auto env = absolute_env("XDG_DOWNLOAD_DIR"); !env.empty()) return env;
  return *home / "Downloads";
}

Result<std::filesystem::path> data_dir() {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base.error();
  return *base / kBundleId;
}

}  // namespace ombrix::platform
