#include "platform/headless/file_secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_io.hpp"
#include "files/unique_fd.hpp"

namespace ombrix::platform::headless {
namespace {

// What the person reads when the token folder cannot be used: what to do, by the kind of the
// system's refusal. The store's technical text (operation, path, errno) stays the detail.
std::string failure_sentence(const std::filesystem::path& folder, int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "Accès refusé aux jetons de connexion de cet ordinateur : vérifiez les droits du "
             "dossier « " +
             folder.string() + " », puis réessayez.";
    case ENOSPC:
    case EDQUOT:
      return "Disque plein : le jeton de connexion n'a pas pu être enregistré. Libérez de la "
             "place, puis réessayez.";
    default:
      return "Les jetons de connexion de cet ordinateur sont inutilisables : vérifiez le dossier "
             "« " +
             folder.string() + " », puis réessayez.";
  }
}

AppError failure(const std::filesystem::path& folder, const std::string& what, int error) {
  return AppError::keychain("Platform secure storage failure: " + what + " : " +
                            errno_detail(error))
      .with_message(failure_sentence(folder, error));
}

// A token file refused for what it is (its type, owner or rights): the sentence that says how to
// put it right is the message; the store's prefix stays in the detail.
AppError refused_file(const std::string& sentence) {
  return AppError::keychain("Platform secure storage failure: " + sentence).with_message(sentence);
}

// Account names become file names: space ids are hexadecimal, and anything that could leave the
// folder or hide a file is refused.
bool valid_account(const std::string& account) {
  if (account.empty() || account.size() > 128 || account[0] == '.') return false;
  for (const char c : account) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// Makes sure the folder exists, is ours, is a real folder and is closed to everyone else.
Status ensure_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure(folder, "création de " + folder.string(), errno);
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return failure(folder, "lecture de " + folder.string(), errno);
  if (!S_ISDIR(info.st_mode)) return failure(folder, folder.string(), ENOTDIR);
  if (info.st_uid != ::geteuid()) return failure(folder, folder.string(), EPERM);
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return failure(folder, "droits de " + folder.string(), errno);
  }
  return ok();
}

// A token file is used only when it is a plain file of this user's that nobody else may read or
// change; otherwise the store says what is wrong and how to put it right, and reads nothing.
Status check_token_file(const std::filesystem::path& file, const struct stat& info) {
  const std::string name = file.string();
  if (!S_ISREG(info.st_mode)) {
    return refused_file(name +
                        " n'est pas un fichier ordinaire ; il n'est pas utilisé. Supprimez-"
                        "le, puis connectez de nouveau cet ordinateur.");
  }
  if (info.st_uid != ::geteuid()) {
    return refused_file(name + " appartient à un autre utilisateur (uid " +
                        std::to_string(info.st_uid) +
                        ") ; il n'est pas utilisé. Supprimez-le, puis connectez de nouveau "
                        "cet ordinateur.");
  }
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return refused_file(name + " est accessible à d'autres utilisateurs (mode " + mode +
                        ") ; il n'est pas utilisé. Corrigez avec : chmod 600 " + name);
  }
  return ok();
}

// The temporary file of a save: "." + account + ".token." + six characters of mkstemp.
bool is_temporary_copy(const std::string& name) {
  constexpr std::string_view kMiddle = ".token.";
  if (name.size() < 2 + kMiddle.size() + 6 || name[0] != '.') return false;
  const auto middle = name.size() - 6 - kMiddle.size();
  return name.compare(middle, kMiddle.size(), kMiddle) == 0 &&
         valid_account(name.substr(1, middle - 1));
}

Status sync_folder(const std::filesystem::path& folder) {
  const files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failure(folder, "ouverture de " + folder.string(), errno);
  if (::fsync(fd.get()) != 0) return failure(folder, "fsync de " + folder.string(), errno);
  return ok();
}

}  // namespace

std::filesystem::path token_folder_in(const std::filesystem::path& config_folder) {
  return config_folder / "tokens";
}

std::filesystem::path FileSecretStore::file_for(const std::string& account) const {
  return folder_ / (account + ".token");
}

Result<std::optional<std::string>> FileSecretStore::find(const std::string& account) {
  if (!valid_account(account)) return failure(folder_, "compte " + account, EINVAL);
  if (auto ready = ensure_folder(folder_); !ready) return ready.error();
  const auto file = file_for(account);
  // Not following a link, and not waiting on a pipe put in the file's place.
  const files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::optional<std::string>();
  if (!fd && errno == ELOOP) {
    return refused_file(file.string() +
                        " est un lien symbolique ; il n'est pas utilisé. Supprimez-le, puis "
                        "connectez de nouveau cet ordinateur.");
  }
  if (!fd) return failure(folder_, "lecture de " + file.string(), errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failure(folder_, "lecture de " + file.string(), errno);
  if (auto checked = check_token_file(file, info); !checked) return checked.error();
  std::string secret;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(folder_, "lecture de " + file.string(), errno);
    if (got == 0) break;
    secret.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(secret));
}

std::vector<std::filesystem::path> FileSecretStore::remove_leftovers() {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const auto name = entry.path().filename().string();
    if (!is_temporary_copy(name)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(entry.path());
  }
  return removed;
}

Status FileSecretStore::save(const std::string& account, const std::string& secret) {
  if (!valid_account(account)) return failure(folder_, "compte " + account, EINVAL);
  if (auto ready = ensure_folder(folder_); !ready) return ready.error();
  const auto file = file_for(account);
  // mkstemp creates the temporary file with mode 0600, exclusively: nobody else can open it.
  std::string pattern = (folder_ / ("." + account + ".token.XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  files::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return failure(folder_, "création dans " + folder_.string(), errno);
  const std::string temporary(name.data());
  int error = files::write_all(fd.get(), secret);
  if (error == 0 && ::fchmod(fd.get(), 0600) != 0) error = errno;
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (const int closed = fd.close(); closed != 0 && error == 0) error = closed;
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failure(folder_, "écriture de " + file.string(), error);
  }
  return sync_folder(folder_);
}

Result<bool> FileSecretStore::erase(const std::string& account) {
  if (!valid_account(account)) return failure(folder_, "compte " + account, EINVAL);
  if (auto ready = ensure_folder(folder_); !ready) return ready.error();
  const auto file = file_for(account);
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return failure(folder_, "suppression de " + file.string(), errno);
  }
  if (auto synced = sync_folder(folder_); !synced) return synced.error();
  return true;
}

}  // namespace ombrix::platform::headless
