#include "update/installation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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

constexpr std::string_view kOurMark = "# Written by Ombrix self-update";

fs::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? fs::path(value) : fs::path();
}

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
  auto canonical = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : canonical;
}

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}", device());
}

Status flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return AppError::other(
        fmt::format("écriture de {} : {}", folder.string(), std::strerror(errno)));
  const int synced = ::fsync(fd);
  ::close(fd);
  if (synced != 0)
    return AppError::other(
        fmt::format("écriture de {} : {}", folder.string(), std::strerror(errno)));
  return ok();
}

// Writes `text` to `file` through a temporary file renamed over it, unless a file that we did
// not write is already there.
Status write_ours(const fs::path& file, const std::string& text, fs::perms permissions) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(file, error))) {
    std::ifstream in(file);
    std::stringstream existing;
    existing << in.rdbuf();
    if (existing.str().find(kOurMark) == std::string::npos) return ok();
    if (existing.str() == text) return ok();
  }
  fs::create_directories(file.parent_path(), error);
  if (error)
    return AppError::other(
        fmt::format("création de {} : {}", file.parent_path().string(), error.message()));
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".new");
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush())
      return AppError::other(
          fmt::format("écriture de {} : {}", temporary.string(), std::strerror(errno)));
  }
  fs::permissions(temporary, permissions, error);
  fs::rename(temporary, file, error);
  if (error)
    return AppError::other(fmt::format("écriture de {} : {}", file.string(), error.message()));
  return ok();
}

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

InstallLayout default_layout() {
  const fs::path home = env_path("HOME");
  fs::path data = env_path("XDG_DATA_HOME");
  if (data.empty()) data = home / ".local" / "share";
  InstallLayout layout;
  layout.root = data / "com.ombrix.desktop";
  layout.launcher = home / ".local" / "bin" / "ombrix";
  layout.desktop_entry = data / "applications" / "com.ombrix.desktop.desktop";
  return layout;
}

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
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path;
}

std::string current_version_name(const InstallLayout& layout) {
  std::error_code error;
  const auto target = fs::read_symlink(layout.current(), error);
  if (error) return {};
  return target.filename().string();
}

Status switch_current(const InstallLayout& layout, const std::string& version) {
  const fs::path link = layout.root / (".current-" + random_suffix());
  const std::string target = "versions/" + version;
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return AppError::other(fmt::format("création de {} : {}", link.string(), std::strerror(errno)));
  if (::rename(link.c_str(), layout.current().c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(link.c_str());
    return AppError::other(fmt::format("écriture de {} : {}", layout.current().string(), reason));
  }
  return flush_folder(layout.root);
}

Status prune_versions(const InstallLayout& layout, const std::string& keep_a,
                      const std::string& keep_b) {
  std::error_code error;
  Status result = ok();
  for (const auto& entry : fs::directory_iterator(layout.versions(), error)) {
    const std::string name = entry.path().filename().string();
    if (name == keep_a || name == keep_b) continue;
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    if (removed && result)
      result = AppError::other(
          fmt::format("suppression de {} : {}", entry.path().string(), removed.message()));
  }
  return result;
}

Status write_launchers(const InstallLayout& layout) {
  const std::string program = layout.current_executable().string();
  const std::string launcher =
      fmt::format("#!/bin/sh\n{}\nexec {} \"$@\"\n", kOurMark, shell_quoted(program));
  OMBRIX_TRY(write_ours(layout.launcher, launcher,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec));
  const std::string entry = fmt::format(
      "[Desktop Entry]\n{}\nType=Application\nName=Ombrix\n"
      "Comment=Ombrix — your household's document vault, on your desktop\n"
      "Exec=\"{}\"\nIcon={}\nTerminal=false\nCategories=Network;FileTransfer;\n",
      kOurMark, program,
      (layout.current() / "share/icons/hicolor/scalable/apps/com.ombrix.desktop.svg").string());
  return write_ours(layout.desktop_entry, entry,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
}

fs::path restart_executable(const InstallLayout& layout, const fs::path& executable) {
  if (copy_kind(layout, executable) == CopyKind::UserInstallation) {
    std::error_code error;
    if (fs::exists(layout.current_executable(), error)) return layout.current_executable();
  }
  return executable;
}

}  // namespace ombrix::update
