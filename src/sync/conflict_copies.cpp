/*
 * Lists the conflict copies found under a zone of the sync root and settles one at the user's
 * choice. find_conflict_copies walks the local tree with scan_local_each, keeps each non-folder
 * entry whose last name parses as a conflict copy, and returns them sorted by path.
 * resolve_conflict_copy checks the copy on disk again, then trashes the original and renames the
 * copy onto its name, trashes the copy, or renames the copy to a name the user gives. Refusals go
 * through unchanged(), which appends a note that nothing was changed, and success returns the
 * drive path of the file that remains.
 */
#include "sync/conflict_copies.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "sync/local_tree.hpp"
#include "sync/policy.hpp"
#include "text/utf8.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

// For "a/b/c" gives "c"; a path without a slash is its own last name.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// For "a/b/c" gives "a/b"; a top-level name gives an empty parent.
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whole seconds since the epoch, truncated by duration_cast.
std::int64_t seconds_of(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

AppError unchanged(std::string text) {
  return AppError::other(std::move(text) + " Rien n'a été changé.");
}

// lstat: nothing when the path holds nothing (or cannot be looked at).
std::optional<struct stat> look(files::LocalFs& local, const fs::path& path) {
  Result<std::optional<struct stat>> info = local.lstat(path);
  if (!info) return std::nullopt;
  return *info;
}

// Moves a file to the trash; a file system without one is refused, never a plain removal.
Status to_trash(platform::Trash& trash, const fs::path& path) {
  Result<bool> moved = trash.move_to_trash(path);
  if (!moved) return moved.error();
  // A false result from move_to_trash is the file system with no trash.
  if (!*moved)
    return unchanged(fmt::format("Pas de corbeille pour « {} » : le fichier n'est pas supprimé.",
                                 path.string()));
  log::info(log::kSync, "conflit : {} mis à la corbeille", path.string());
  return ok();
}

// rename that never replaces what holds the target's name.
Status rename_keeping(files::LocalFs& local, const fs::path& from, const fs::path& to) {
  Status renamed = local.rename_no_replace(from, to);
  // EEXIST means the target name is taken and becomes the user-facing refusal; any other error is
  // a local Rename error on the source path.
  if (!renamed && renamed.error().error_number() == EEXIST)
    return unchanged(fmt::format("Un élément nommé « {} » existe déjà dans ce dossier.",
                                 to.filename().string()));
  if (!renamed)
    return AppError::local(renamed.error().error_number(), LocalOp::Rename, from.string());
  return ok();
}

// One name the user may give a file: plain, and one the mirror carries.
Status check_new_name(std::string_view name) {
  // Only the Both choice calls this, so an empty name means the user gave none.
  if (name.empty()) return unchanged("Donnez un nom pour garder les deux versions.");
  // Must be one valid UTF-8 path component: no NUL, no slash, and neither dot entry.
  if (!text::is_valid_utf8(name) || name.find('\0') != std::string_view::npos ||
      name.find('/') != std::string_view::npos || name == "." || name == "..")
    return unchanged(fmt::format("« {} » n'est pas un nom de fichier : un seul nom, sans « / ».",
                                 text::to_display(name)));
  // An ignored name would never be synced, so keeping both would leave the renamed copy on this
  // side only.
  if (is_ignored(name))
    return unchanged(fmt::format(
        "« {} » est un nom que la synchronisation ignore : le fichier ne partirait pas.", name));
  return ok();
}

}  // namespace

Result<std::vector<ConflictCopy>> find_conflict_copies(const fs::path& root, std::string_view zone,
                                                       files::LocalFs& local) {
  std::vector<ConflictCopy> copies;
  OMBRIX_TRY(scan_local_each(
      root, zone,
      [&](std::string&& key, const LocalEntry& entry) {
        // Folders are never listed as conflict copies.
        if (entry.is_dir) return;
        std::optional<ConflictCopyName> name = parse_conflict_copy_name(last_component(key));
        if (!name) return;
        const auto when = conflict_stamp_time(name->stamp);
        ConflictCopy copy;
        // Uses key before it is moved into copy.path; with an empty parent this yields "/" and the
        // original name.
        copy.original_path = std::string(parent_of(key)) + "/" + name->original;
        copy.path = std::move(key);
        copy.device = std::move(name->label);
        // A stamp conflict_stamp_time cannot read leaves the time at 0.
        copy.time = when ? seconds_of(*when) : 0;
        copy.size = entry.size;
        copies.push_back(std::move(copy));
      },
      nullptr, nullptr, nullptr, local));
  // Sorted by path so the result does not depend on the order of the walk.
  std::sort(copies.begin(), copies.end(),
            [](const ConflictCopy& a, const ConflictCopy& b) { return a.path < b.path; });
  return copies;
}

Result<std::string> resolve_conflict_copy(const fs::path& root, std::string_view zone,
                                          platform::Trash& trash, std::string_view copy_path,
                                          KeepVersion keep, std::string_view name,
                                          files::LocalFs& local) {
  Result<fs::path> copy = local_path_of(root, zone, copy_path);
  // A failure of local_path_of means the path lies outside the synced folder; its message is
  // passed on.
  if (!copy)
    return unchanged(fmt::format("« {} » n'est pas dans le dossier synchronisé ({}).",
                                 text::to_display(copy_path), copy.error().message()));
  const std::string_view copy_name = last_component(copy_path);
  const std::optional<ConflictCopyName> read = parse_conflict_copy_name(copy_name);
  const std::optional<struct stat> copy_info = look(local, *copy);
  // The name must parse and the path must hold a regular file now; lstat makes a symlink fail
  // this.
  if (!read || !copy_info || !S_ISREG(copy_info->st_mode))
    return unchanged(fmt::format("« {} » n'est pas une copie de conflit du dossier local.",
                                 text::to_display(copy_path)));
  const std::string folder(parent_of(copy_path));
  // The original lies beside the copy, under the name parsed from the copy's name.
  const fs::path original = copy->parent_path() / read->original;
  const std::optional<struct stat> original_info = look(local, original);
  switch (keep) {
    case KeepVersion::Copy: {
      // A folder is never trashed to make room for the copy.
      if (original_info && S_ISDIR(original_info->st_mode))
        return unchanged(fmt::format("« {} » est un dossier : la copie ne peut pas le remplacer.",
                                     read->original));
      // An existing original goes to the trash first, so that rename_keeping finds the name free.
      if (original_info) OMBRIX_TRY(to_trash(trash, original));
      OMBRIX_TRY(rename_keeping(local, *copy, original));
      log::info(log::kSync, "conflit : {} garde la version de {}", original.string(),
                copy->string());
      return folder + "/" + read->original;
    }
    case KeepVersion::Original: {
      // Without a regular original, trashing the copy would leave neither version.
      if (!original_info || !S_ISREG(original_info->st_mode))
        return unchanged(
            fmt::format("L'original « {} » n'est plus là : gardez cette version, ou les deux.",
                        read->original));
      OMBRIX_TRY(to_trash(trash, *copy));
      return folder + "/" + read->original;
    }
    case KeepVersion::Both: {
      OMBRIX_TRY(check_new_name(name));
      const fs::path renamed = copy->parent_path() / std::string(name);
      // Refused early here; rename_keeping still refuses if the name appears in between.
      if (look(local, renamed))
        return unchanged(fmt::format("Un élément nommé « {} » existe déjà dans ce dossier.", name));
      OMBRIX_TRY(rename_keeping(local, *copy, renamed));
      log::info(log::kSync, "conflit : {} renommé {}", copy->string(), renamed.string());
      return folder + "/" + std::string(name);
    }
  }
  // Reached only for a KeepVersion value outside its three cases.
  return AppError::other("choix de conflit inconnu");
}

}  // namespace ombrix::sync
