/*
 * Manages a per-user install under a root folder: a versions folder, a symbolic link from
 * layout.current() that rename switches in one step, and a launcher script and desktop entry that
 * run the program through that link. An advisory flock on a file in the root keeps installers
 * apart, and leftovers from interrupted work are swept only while it is held. Resolved paths are
 * compared component by component to tell whether the running program belongs to this install, to
 * a package manager or to somewhere else. That choice decides what restart_into_current executes
 * and which version it switches back to if exec fails.
 */
#include "update/installation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace ombrix::update {
namespace {

namespace fs = std::filesystem;

// write_ours overwrites only files that contain this line.
constexpr std::string_view kOurMark = "# Written by Ombrix self-update";

fs::path env_path(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty or relative values give an empty path.
  return value != nullptr && value[0] == '/' ? fs::path(value) : fs::path();
}

// True when the folder's components are a proper prefix of the path's. "/a/b/c" is inside "/a/b"
// and "/a/b/", but "/a/b" itself and "/a/bc" are not.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  // Resolves links in the part that exists; on error, falls back to lexical normalisation.
  auto canonical = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : canonical;
}

std::string random_suffix() {
  std::random_device device;
  // 8 hex digits used in temporary names.
  return fmt::format("{:08x}", device());
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Removes the entries of `folder` whose names start with one of `prefixes`.
void remove_prefixed(const fs::path& folder, std::initializer_list<std::string_view> prefixes) {
  std::error_code error;
  // An unreadable or missing folder gives an empty iteration, and removal errors are ignored.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    for (const auto prefix : prefixes) {
      if (!starts_with(name, prefix)) continue;
      std::error_code removed;
      fs::remove_all(entry.path(), removed);
      break;
    }
  }
}

// Writes `text` to `file` through a temporary file renamed over it, unless a file that we did
// not write is already there.
Status write_ours(const fs::path& file, const std::string& text, fs::perms permissions) {
  std::error_code error;
  // symlink_status does not follow links, so a link counts as present. It is read through, and if
  // no unmarked content can be read, it is left alone.
  if (fs::exists(fs::symlink_status(file, error))) {
    std::ifstream in(file);
    std::stringstream existing;
    existing << in.rdbuf();
    // A file without the mark belongs to someone else and is kept; identical content is not
    // rewritten.
    if (existing.str().find(kOurMark) == std::string::npos) return ok();
    if (existing.str() == text) return ok();
  }
  fs::create_directories(file.parent_path(), error);
  if (error) return install_error(error.value(), LocalOp::MakeFolder, file.parent_path());
  // A hidden name in the same folder, so the rename replaces the file in one step.
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".new");
  {
    // errno is cleared, so a failed flush that sets no errno reports EIO.
    errno = 0;
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) return install_error(errno != 0 ? errno : EIO, LocalOp::Write, temporary);
  }
  fs::permissions(temporary, permissions, error);
  fs::rename(temporary, file, error);
  if (error) return install_error(error.value(), LocalOp::Rename, file);
  return ok();
}

// Single quotes, with each ' written as '\''. Example: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

Result<InstallLock> InstallLock::acquire(const InstallLayout& layout) {
  std::error_code error;
  fs::create_directories(layout.root, error);
  const fs::path file = layout.root / ".install.lock";
  // O_NOFOLLOW refuses a lock file that has been replaced by a symbolic link.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return install_error(errno, LocalOp::Create, file, layout.root);
  // LOCK_NB makes a second installer fail at once with the busy message instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int reason = errno;
    ::close(fd);
    if (reason == EWOULDBLOCK) return AppError::other(kInstallBusyMessage);
    return install_error(reason, LocalOp::Open, file, layout.root);
  }
  return InstallLock(fd);
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

void sweep_leftovers(const InstallLayout& layout) {
  // Temporary names from interrupted installs; call only while holding the InstallLock.
  remove_prefixed(layout.root, {".download-", ".current-"});
  remove_prefixed(layout.versions(), {".partial-", ".old-"});
}

void sweep_leftovers_at_start(const InstallLayout& layout) {
  std::error_code error;
  // acquire would create the root, so nothing is done when no install exists yet.
  if (!fs::is_directory(layout.root, error)) return;
  // When another process holds the lock, sweeping is skipped, because its temporary files may
  // still be in use.
  if (auto lock = InstallLock::acquire(layout)) sweep_leftovers(layout);
}

AppError install_error(int error, LocalOp op, const fs::path& path, const fs::path& shown) {
  AppError local =
      AppError::local(error, op, path.string(), shown.empty() ? path.string() : shown.string());
  std::string sentence = "La mise à jour n'a pas pu être installée. " + local.message();
  return std::move(local).with_message(std::move(sentence));
}

Status flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return install_error(errno, LocalOp::Open, folder);
  const int synced = ::fsync(fd);
  // errno is saved before close can change it.
  const int reason = errno;
  ::close(fd);
  if (synced != 0) return install_error(reason, LocalOp::Flush, folder);
  return ok();
}

InstallLayout default_layout() {
  const fs::path home = env_path("HOME");
  fs::path data = env_path("XDG_DATA_HOME");
  // XDG_DATA_HOME when it is absolute, otherwise HOME/.local/share.
  if (data.empty()) data = home / ".local" / "share";
  InstallLayout layout;
  layout.root = data / "com.ombrix.desktop";
  layout.launcher = home / ".local" / "bin" / "ombrix";
  layout.desktop_entry = data / "applications" / "com.ombrix.desktop.desktop";
  return layout;
}

// Checked in order: a program inside versions is a user installation; one under a system prefix,
// or in a folder this user cannot write, is a package manager's; anything else is elsewhere.
CopyKind copy_kind(const InstallLayout& layout, const fs::path& executable) {
  const fs::path program = resolved(executable);
  if (is_inside(program, resolved(layout.versions()))) return CopyKind::UserInstallation;
  for (const char* system : {"/usr", "/opt", "/bin", "/sbin", "/lib", "/snap", "/nix"}) {
    if (is_inside(program, system)) return CopyKind::PackageManager;
  }
  if (::access(program.parent_path().c_str(), W_OK) != 0) return CopyKind::PackageManager;
  return CopyKind::Elsewhere;
}

fs::path running_executable() {
  std::error_code error;
  // Empty when the link cannot be read.
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

std::string current_version_name(const InstallLayout& layout) {
  std::error_code error;
  // The last component of the link's target: "versions/v2" gives "v2". Empty when there is no
  // link.
  const auto target = fs::read_symlink(layout.current(), error);
  if (error) return {};
  return target.filename().string();
}

Status switch_current(const InstallLayout& layout, const std::string& version) {
  // A new link is made under a temporary name, then renamed over the current one. Readers see the
  // old target or the new one, never a missing link.
  const fs::path link = layout.root / (".current-" + random_suffix());
  // A relative target keeps the install working if the root folder is moved.
  const std::string target = "versions/" + version;
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return install_error(errno, LocalOp::Create, link, layout.root);
  if (::rename(link.c_str(), layout.current().c_str()) != 0) {
    const int reason = errno;
    ::unlink(link.c_str());
    return install_error(reason, LocalOp::Rename, layout.current());
  }
  // Flushing the root makes the rename survive a crash.
  return flush_folder(layout.root);
}

Status prune_versions(const InstallLayout& layout, const std::string& keep_a,
                      const std::string& keep_b) {
  std::error_code error;
  Status result = ok();
  // Every entry except the two kept names is removed, hidden ones included. The first error is
  // reported, and the remaining entries are still removed.
  for (const auto& entry : fs::directory_iterator(layout.versions(), error)) {
    const std::string name = entry.path().filename().string();
    if (name == keep_a || name == keep_b) continue;
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    if (removed && result) result = install_error(removed.value(), LocalOp::Remove, entry.path());
  }
  return result;
}

Status write_launchers(const InstallLayout& layout) {
  const std::string program = layout.current_executable().string();
  // Execs the program through the current link, so the launcher follows every switch; "$@" passes
  // the arguments on.
  const std::string launcher =
      fmt::format("#!/bin/sh\n{}\nexec {} \"$@\"\n", kOurMark, shell_quoted(program));
  OMBRIX_TRY(write_ours(layout.launcher, launcher,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec));
  // The icon path also goes through the current link, so it follows version switches.
  const std::string entry = fmt::format(
      "[Desktop Entry]\n{}\nType=Application\nName=Ombrix\n"
      "Comment=Ombrix — your household's document vault, on your desktop\n"
      "Exec=\"{}\"\nIcon={}\nTerminal=false\nCategories=Network;FileTransfer;\n"
      "StartupWMClass=com.ombrix.desktop\n",
      kOurMark, program,
      (layout.current() / "share/icons/hicolor/scalable/apps/com.ombrix.desktop.svg").string());
  return write_ours(layout.desktop_entry, entry,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
}

fs::path restart_executable(const InstallLayout& layout, const fs::path& executable) {
  // Only a user installation restarts through the current link, and only if that executable
  // exists; otherwise the same program is run again.
  if (copy_kind(layout, executable) == CopyKind::UserInstallation) {
    std::error_code error;
    if (fs::exists(layout.current_executable(), error)) return layout.current_executable();
  }
  return executable;
}

}  // namespace ombrix::update

namespace ombrix::update {

std::string running_version_name(const InstallLayout& layout, const fs::path& executable) {
  const fs::path program = resolved(executable);
  const fs::path versions = resolved(layout.versions());
  if (!is_inside(program, versions)) return {};
  const fs::path relative = program.lexically_relative(versions);
  // The first component under versions: versions/v2/bin/app gives "v2".
  return relative.empty() ? std::string() : relative.begin()->string();
}

AppError restart_into_current(const InstallLayout& layout, const fs::path& executable,
                              const std::vector<std::string>& arguments) {
  const fs::path program = restart_executable(layout, executable);
  // execv needs writable char pointers, so the arguments are copied first.
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  // execv expects a null-terminated argv.
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure.
  const int reason = errno;
  const std::string technical =
      fmt::format("execv {} : {}", program.string(), errno_detail(reason));
  AppError failure =
      AppError::other(
          "La nouvelle version d'Ombrix n'a pas pu démarrer : la version en service est gardée. "
          "Relancez Ombrix ; si cela se répète, réinstallez-le.")
          .with_detail(technical);
  // Back to the version that is running now, which is known to start.
  const std::string running = running_version_name(layout, executable);
  // The current link is switched back only when the program runs from a version folder and the
  // link now names a different one. If another installer holds the lock, nothing is switched and
  // the first message stays.
  if (!running.empty() && current_version_name(layout) != running) {
    if (auto lock = InstallLock::acquire(layout)) {
      // A failed switch-back replaces the message, keeping the exec detail and adding the switch's
      // detail.
      if (auto back = switch_current(layout, running); !back)
        failure =
            AppError::other(fmt::format("La nouvelle version d'Ombrix n'a pas pu démarrer, et la "
                                        "version {} n'a pas pu être remise en place : réinstallez "
                                        "Ombrix.",
                                        running))
                .with_detail(technical + " — " + back.error().detail());
    }
  }
  return failure;
}

}  // namespace ombrix::update
