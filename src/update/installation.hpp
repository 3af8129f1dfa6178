// The user installation that self-update replaces: versions/<version>/ folders under the
// application's data folder, a `current` link to the one in use, and the launcher and desktop
// entry that go through `current`. Also tells which kind of copy is running, since only the user
// installation may be replaced. Functions touch only the paths they are given. One installation
// at a time, across processes: whoever changes the folder holds its InstallLock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/app_error.hpp"

namespace ombrix::update {

struct InstallLayout {
  std::filesystem::path root;           // $XDG_DATA_HOME/com.ombrix.desktop
  std::filesystem::path launcher;       // ~/.local/bin/ombrix
  std::filesystem::path desktop_entry;  // $XDG_DATA_HOME/applications/com.ombrix.desktop.desktop

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
  std::filesystem::path current_executable() const { return current() / "bin" / "ombrix"; }
};

// The installation folder's lock (flock on <root>/.install.lock): held by one process, and one
// install in it, at a time. Released when destroyed. Move-only.
class InstallLock {
 public:
  // Takes the lock without waiting; fails with a French sentence when another install holds it.
  static Result<InstallLock> acquire(const InstallLayout& layout);
  InstallLock(InstallLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstallLock& operator=(InstallLock&&) = delete;
  InstallLock(const InstallLock&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr const char* kInstallBusyMessage =
    "Une autre installation de mise à jour est déjà en cours : réessayez quand elle sera finie.";

// Removes what an interrupted install left: the downloaded archive (.download-*), a link not yet
// renamed to `current` (.current-*), and the partial or set-aside version folders. The caller
// holds the lock.
void sweep_leftovers(const InstallLayout& layout);

// At start: sweeps the leftovers unless another process is installing right now.
void sweep_leftovers_at_start(const InstallLayout& layout);

// The error of a system call of the install that failed on `path` with `error` (an errno): the
// local kind of that errno (disk full, permission denied, ...), told as an update that could not
// be installed and naming `shown` (by default `path`) in full, so that the person knows which
// folder to look at; the errno's name, the system's text, the operation and `path` are the detail.
AppError install_error(int error, LocalOp op, const std::filesystem::path& path,
                       const std::filesystem::path& shown = {});

// Flushes a folder's entries to disk.
Status flush_folder(const std::filesystem::path& folder);

// The layout of this user from HOME and XDG_DATA_HOME.
InstallLayout default_layout();

enum class CopyKind {
  UserInstallation,  // runs from <root>/versions/…: self-update replaces it
  PackageManager,    // a system folder or one the user cannot write: updated by the package manager
  Elsewhere,         // any other copy (a development build): left alone
};

// Which kind of copy `executable` (the running program's path) is.
CopyKind copy_kind(const InstallLayout& layout, const std::filesystem::path& executable);

// The running program's path (/proc/self/exe resolved); empty when it cannot be read.
std::filesystem::path running_executable();

// The version folder `current` points to, by name; empty when there is no `current` link.
std::string current_version_name(const InstallLayout& layout);

// Points `current` at versions/<version> atomically (a new link renamed over the old one) and
// flushes the folder. The version folder must exist.
Status switch_current(const InstallLayout& layout, const std::string& version);

// Removes every version folder (and leftover partial folder) but `keep_a` and `keep_b`. A failure
// to remove one is returned after the others were tried; the installation stays usable.
Status prune_versions(const InstallLayout& layout, const std::string& keep_a,
                      const std::string& keep_b);

// Writes the launcher script and the desktop entry, both going through `current`, when they are
// missing or were written by us before. A file of the user's own is left as it is.
Status write_launchers(const InstallLayout& layout);

// What a restart should execute: the `current` program of the user installation when this copy
// runs from it, otherwise this very program.
std::filesystem::path restart_executable(const InstallLayout& layout,
                                         const std::filesystem::path& executable);

// The version folder `executable` runs from (versions/<name>/…), by name; empty for any other
// copy.
std::string running_version_name(const InstallLayout& layout,
                                 const std::filesystem::path& executable);

// Replaces this process with restart_executable() run with `arguments` (the first is the
// program's name as it was started). Returns only when that fails: then `current` is pointed back
// at the version this copy runs from, so that whatever starts the program next (the service
// manager, the launcher) starts the version that worked, and the failure is returned for the
// caller to exit with a non-zero status.
AppError restart_into_current(const InstallLayout& layout, const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments);

}  // namespace ombrix::update
