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

// mkdir with mode 0700 whatever the umask (which may have taken the owner's own rights);
// 0 or the errno of the failure.
int create_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return errno;
  return ::chmod(folder.c_str(), 0700) == 0 ? 0 : errno;
}

// The missing folders of a path, each 0700; existing ones are left as they are.
int create_parents(const std::filesystem::path& folder) {
  int made = create_folder(folder);
  if (made == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
    if (const int parents = create_parents(folder.parent_path()); parents != 0) return parents;
    made = create_folder(folder);
  }
  return made == EEXIST ? 0 : made;
}

}  // namespace

Status make_private_folder(const std::filesystem::path& folder) {
  const auto failure = [&](int error) {
    return AppError::local(error, LocalOp::MakeFolder, folder.string(), folder.string());
  };
  if (folder.empty()) return failure(ENOENT);
  int made = create_folder(folder);
  if (made == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
    if (const int parents = create_parents(folder.parent_path()); parents != 0)
      return failure(parents);
    made = create_folder(folder);
  }
  if (made == 0) return ok();
  if (made != EEXIST) return failure(made);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return failure(errno);
  if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
  // A folder left open by an earlier version is closed to others; one that is not ours is left.
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
    (void)::chmod(folder.c_str(), info.st_mode & 0700);
  return ok();
}

FolderTrust folder_trust(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return {true, {}};
    return {false, "lecture de " + folder.string() + " : " + files::errno_text(errno)};
  }
  if (S_ISLNK(info.st_mode)) return {false, folder.string() + " est un lien symbolique"};
  if (!S_ISDIR(info.st_mode)) return {false, folder.string() + " n'est pas un dossier"};
  if (info.st_uid != ::geteuid()) {
    return {false, folder.string() + " appartient à un autre utilisateur (uid " +
                       std::to_string(info.st_uid) + ")"};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return {false, folder.string() + " est modifiable par d'autres utilisateurs (mode " +
                       std::string(mode) + ")"};
  }
  return {};
}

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
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime / kBundleId;
  return config_dir();
}

Result<std::filesystem::path> download_dir() {
  auto home = home_dir();
  if (!home) return home.error();
  // user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Téléchargements".
  auto config_base = base_dir("XDG_CONFIG_HOME", ".config");
  if (config_base) {
    std::ifstream dirs(*config_base / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(dirs, line)) {
      if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      if (value.rfind("$HOME", 0) == 0) return *home / value.substr(value.size() > 5 ? 6 : 5);
      if (!value.empty() && value[0] == '/') return std::filesystem::path(value);
    }
  }
  if (auto env = absolute_env("XDG_DOWNLOAD_DIR"); !env.empty()) return env;
  return *home / "Downloads";
}

Result<std::filesystem::path> data_dir() {
  auto base = base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base.error();
  return *base / kBundleId;
}

}  // namespace ombrix::platform
