/*
 * Decides whether a local folder may be a sync root. protected_folders gathers the home folder,
 * the program's own folders and the other spaces' roots. check_sync_root compares one or two
 * spellings of the candidate, as written and with links resolved, against them in a fixed order:
 * the system root, the home folder, system folders, program folders, then other spaces. The first
 * match gives the refusal. fenced_folders builds from the same record the list of folders that
 * scans skip.
 */
#include "app/sync_root_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/folders.hpp"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;

// "/x/y/" and "/x/./y" as "/x/y".
fs::path normal(const fs::path& path) {
  // lexically_normal drops "." and ".." without reading the disk, but it keeps a trailing
  // separator. So "/x/y/" stays "/x/y/" until parent_path turns it into "/x/y". "/" has no
  // relative path and is kept as it is.
  fs::path out = path.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// The path with every symbolic link of its existing part resolved; the path as it is when that
// cannot be read.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  // weakly_canonical resolves the part that exists and appends the rest, so a root not created yet
  // still has its parents' links resolved. On error the path as written is used.
  fs::path real = fs::weakly_canonical(path, error);
  return error ? normal(path) : normal(real);
}

// The spellings of a folder that count: as written, and with its links resolved.
std::vector<fs::path> spellings(const fs::path& path) {
  std::vector<fs::path> out{normal(path)};
  // Only a different resolved form is added, so the result has one or two entries and no spelling
  // is compared twice.
  if (fs::path real = resolved(path); real != out.front()) out.push_back(std::move(real));
  return out;
}

// True when `path` is `folder` or lies below it, component by component.
bool at_or_below(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, so "/a/bc" is not below "/a/b". An empty folder has no
  // components and matches every path, which is why overlap returns None for an empty folder
  // first.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

enum class Overlap { None, Same, Inside, Contains };

// How the root's spellings meet the folder's.
Overlap overlap(const std::vector<fs::path>& root, const fs::path& folder) {
  if (folder.empty()) return Overlap::None;
  const std::vector<fs::path> others = spellings(folder);
  Overlap found = Overlap::None;
  for (const fs::path& candidate : root) {
    for (const fs::path& other : others) {
      // Same on any pair of spellings returns at once. Inside replaces a Contains found on an
      // earlier pair, while Contains is kept only when nothing was found yet. A root related both
      // ways through different spellings therefore counts as Inside.
      if (candidate == other) return Overlap::Same;
      if (at_or_below(candidate, other)) found = Overlap::Inside;
      if (found == Overlap::None && at_or_below(other, candidate)) found = Overlap::Contains;
    }
  }
  return found;
}

// The top-level folder of the system that holds `path`, if any.
std::optional<fs::path> system_folder_of(const fs::path& path) {
  static constexpr std::array<std::string_view, 12> kSystemFolders = {
      "etc", "usr", "var", "boot", "proc", "sys", "dev", "run", "bin", "sbin", "opt", "srv"};
  auto component = path.begin();
  // Only absolute paths qualify, and "/" alone has no top folder.
  if (component == path.end() || *component != "/") return std::nullopt;
  if (++component == path.end()) return std::nullopt;
  const std::string top = component->string();
  // Besides the listed names, any top folder starting with "lib" and "root" count. The result is
  // that top folder, so "/usr/share/x" gives "/usr".
  const bool system =
      std::find(kSystemFolders.begin(), kSystemFolders.end(), top) != kSystemFolders.end() ||
      top.rfind("lib", 0) == 0 || top == "root";
  if (!system) return std::nullopt;
  return fs::path("/") / top;
}

AppError refusal(const fs::path& root, std::string_view reason) {
  return AppError::other(
      fmt::format("Le dossier « {} » ne peut pas être synchronisé : {}. Choisissez un dossier qui "
                  "ne contient que les documents à partager, par exemple un dossier « Ombrix » "
                  "dans votre dossier personnel.",
                  root.string(), reason));
}

}  // namespace

ProtectedFolders protected_folders(const config::Settings& settings) {
  ProtectedFolders folders;
  if (auto home = platform::home_dir()) folders.home = normal(*home);
  const auto add_own = [&folders](const Result<fs::path>& folder) {
    if (folder && !folder->empty()) folders.own.push_back(normal(*folder));
  };
  add_own(platform::config_dir());
  // The parent of the log folder is protected, not the log folder alone.
  if (auto logs = platform::log_dir()) add_own(logs->parent_path());
  add_own(platform::data_dir());
  add_own(platform::cache_dir());
  add_own(platform::runtime_dir());
  for (const config::Space& space : settings.dormant) {
    // Only dormant spaces that have a sync root are fenced. Each is labelled by its org when set,
    // otherwise by its username.
    if (!space.sync_root) continue;
    folders.other_roots.push_back({normal(*space.sync_root), space.org.value_or(space.username)});
  }
  return folders;
}

Status check_sync_root(const fs::path& root, const ProtectedFolders& folders) {
  const std::vector<fs::path> candidate = spellings(root);
  for (const fs::path& path : candidate) {
    if (path == "/") return refusal(root, "c'est la racine du système");
  }
  const std::vector<fs::path> home =
      folders.home.empty() ? std::vector<fs::path>{} : spellings(folders.home);
  // Lying inside the home folder is allowed here; only the home folder itself or a folder above it
  // is refused.
  switch (overlap(candidate, folders.home)) {
    case Overlap::Same:
      return refusal(root,
                     "c'est votre dossier personnel tout entier, avec les réglages, les clés et "
                     "les mots de passe de vos programmes");
    case Overlap::Contains:
      return refusal(root, "il contient votre dossier personnel");
    case Overlap::Inside:
    case Overlap::None:
      break;
  }
  for (const fs::path& path : candidate) {
    // A home folder may itself lie in a system folder (/root, /var/lib/service): what is below it
    // is the user's own.
    bool below_home = false;
    // A path strictly below any spelling of home skips the system check. With home at "/root",
    // "/root/docs" passes, while "/root" itself was already refused as Same.
    for (const fs::path& h : home) below_home = below_home || (path != h && at_or_below(path, h));
    if (below_home) continue;
    if (auto system = system_folder_of(path)) {
      const std::string where = path == *system ? "c'est un dossier du système"
                                                : "il se trouve dans un dossier du système";
      return refusal(root, fmt::format("{} ({})", where, system->string()));
    }
  }
  for (const fs::path& own : folders.own) {
    // Unlike home, lying inside a program folder is refused too.
    switch (overlap(candidate, own)) {
      case Overlap::Same:
      case Overlap::Inside:
        return refusal(root,
                       fmt::format("il fait partie des dossiers d'Ombrix ({})", own.string()));
      case Overlap::Contains:
        return refusal(root, fmt::format("il contient un dossier d'Ombrix ({}), où sont "
                                         "gardés ses réglages et ses jetons",
                                         own.string()));
      case Overlap::None:
        break;
    }
  }
  for (const OtherSyncRoot& other : folders.other_roots) {
    switch (overlap(candidate, other.root)) {
      case Overlap::Same:
        return refusal(root, fmt::format("c'est déjà le dossier de l'espace « {} »", other.label));
      case Overlap::Inside:
        return refusal(root, fmt::format("il se trouve dans le dossier de l'espace « {} » ({})",
                                         other.label, other.root.string()));
      case Overlap::Contains:
        return refusal(root, fmt::format("il contient le dossier de l'espace « {} » ({})",
                                         other.label, other.root.string()));
      case Overlap::None:
        break;
    }
  }
  return ok();
}

std::vector<fs::path> fenced_folders(const ProtectedFolders& folders) {
  // Program folders come first, then the other spaces' roots in settings order; the home folder is
  // not fenced.
  std::vector<fs::path> out = folders.own;
  for (const OtherSyncRoot& other : folders.other_roots) out.push_back(other.root);
  return out;
}

}  // namespace ombrix::app
