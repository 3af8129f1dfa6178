#include "files/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "files/file_io.hpp"

namespace ombrix::files {
namespace {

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
    return {false, "lecture de " + folder.string() + " : " + errno_text(errno)};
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

}  // namespace ombrix::files
