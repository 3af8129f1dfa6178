#include "platform/linux/freedesktop_trash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "files/durable_write.hpp"
#include "files/file_io.hpp"
#include "files/unique_fd.hpp"

namespace ombrix::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// Names tried for one entry before giving up ("name", "name.2", … "name.N").
constexpr int kMaxNames = 10000;

AppError trash_failed(const fs::path& path, int error) {
  return AppError::local(error, LocalOp::Trash, path.string());
}

// The trash folder to use and, for the trash of a mount, its top folder (the info file's Path is
// then relative to it).
struct Place {
  fs::path trash;
  std::optional<fs::path> top;
};

fs::path home_trash_from_environment() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".local/share/Trash";
}

// Creates a folder of ours (0700); true when it is there, a real folder owned by this user.
bool own_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

// The highest folder above `path` on the same file system: the top of its mount.
fs::path mount_top(const fs::path& path, dev_t device) {
  fs::path top = path.parent_path();
  while (top.has_relative_path()) {
    struct stat info {};
    if (::stat(top.parent_path().c_str(), &info) != 0 || info.st_dev != device) break;
    top = top.parent_path();
  }
  return top;
}

std::optional<Place> place_for(const fs::path& home_trash, const fs::path& path, dev_t device) {
  std::error_code ec;
  fs::create_directories(home_trash.parent_path(), ec);
  struct stat home {};
  if (own_folder(home_trash) && ::stat(home_trash.c_str(), &home) == 0 && home.st_dev == device)
    return Place{home_trash, std::nullopt};
  const fs::path top = mount_top(path, device);
  const std::string uid = std::to_string(::getuid());
  // A shared ".Trash" counts only when it is a sticky folder, not a link.
  struct stat shared {};
  if (::lstat((top / ".Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0 && own_folder(top / ".Trash" / uid)) {
    return Place{top / ".Trash" / uid, top};
  }
  if (own_folder(top / (".Trash-" + uid))) return Place{top / (".Trash-" + uid), top};
  return std::nullopt;
}

// The path as the info file's Path key holds it: every byte but letters, digits, "-", "_", ".",
// "~" and "/" as %XX.
std::string escaped(const std::string& path) {
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(stamp, length);
}

class FreedesktopTrash final : public Trash {
 public:
  explicit FreedesktopTrash(std::optional<fs::path> home_trash)
      : home_trash_(std::move(home_trash)) {}

  Result<bool> move_to_trash(const fs::path& given) override {
    std::error_code ec;
    const fs::path path = given.is_absolute() ? given : fs::absolute(given, ec);
    if (ec) return trash_failed(given, ec.value());
    struct stat item {};
    if (::lstat(path.c_str(), &item) != 0) return trash_failed(path, errno);
    const std::optional<Place> place =
        place_for(home_trash_ ? *home_trash_ : home_trash_from_environment(), path, item.st_dev);
    if (!place) return false;
    const fs::path info_folder = place->trash / "info";
    const fs::path files_folder = place->trash / "files";
    // A trash that is there but cannot be used refuses the file (it stays in place) rather than
    // letting it be removed for good.
    if (!own_folder(info_folder) || !own_folder(files_folder)) return trash_failed(path, EACCES);

    const std::string origin =
        place->top ? path.lexically_relative(*place->top).string() : path.string();
    const std::string info_text =
        fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escaped(origin), deletion_date());
    const std::string base = path.filename().string();
    for (int n = 1; n <= kMaxNames; ++n) {
      const std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
      const fs::path info = info_folder / (name + ".trashinfo");
      const fs::path target = files_folder / name;
      // The info file is created exclusively: it reserves the name.
      files::UniqueFd fd(
          ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd && errno == EEXIST) continue;
      if (!fd) return trash_failed(path, errno);
      struct stat taken {};
      if (::lstat(target.c_str(), &taken) == 0) {
        // A file without its info file: the name is taken all the same.
        fd.reset();
        ::unlink(info.c_str());
        continue;
      }
      // The info file is on the disk before the file moves, so that a cut never leaves the file
      // in the trash without its origin. These steps stay on the system calls rather than the
      // engine's files::LocalFs: the trash is a platform service that the engine reaches through
      // its own interface (platform::Trash), which the engine's tests replace whole; apart from the
      // rename of the file itself, everything here happens in the trash folder, not in the sync
      // root.
      int error = files::write_all(fd.get(), info_text);
      if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
      if (const int closed = fd.close(); closed != 0 && error == 0) error = closed;
      if (error == 0) error = files::sync_folder(info_folder);
      if (error == 0 && ::rename(path.c_str(), target.c_str()) != 0) error = errno;
      if (error != 0) {
        ::unlink(info.c_str());
        if (error == EXDEV) return false;
        return trash_failed(path, error);
      }
      if (const int synced = files::sync_folder(files_folder); synced != 0)
        return trash_failed(path, synced);
      return true;
    }
    return trash_failed(path, EEXIST);
  }

 private:
  std::optional<fs::path> home_trash_;
};

}  // namespace

std::unique_ptr<Trash> make_freedesktop_trash() {
  return std::make_unique<FreedesktopTrash>(std::nullopt);
}

std::unique_ptr<Trash> make_freedesktop_trash_at(std::filesystem::path home_trash) {
  return std::make_unique<FreedesktopTrash>(std::move(home_trash));
}

}  // namespace ombrix::platform::linux_impl
