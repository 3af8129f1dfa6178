#include "sync/local_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "files/file_io.hpp"
#include "sync/policy.hpp"
#include "text/utf8.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::string key_of(std::string_view zone, std::string_view relative) {
  while (!zone.empty() && zone.back() == '/') zone.remove_suffix(1);
  std::string key(zone);
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    if (end > start) {
      key += '/';
      key += relative.substr(start, end - start);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return key;
}

namespace {

std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

std::optional<LocalEntry> entry_of(const struct stat& info) {
  LocalEntry entry;
  if (S_ISDIR(info.st_mode)) {
    entry.is_dir = true;
    return entry;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  entry.size = static_cast<std::uint64_t>(info.st_size < 0 ? 0 : info.st_size);
  entry.mtime = static_cast<std::uint64_t>(info.st_mtim.tv_sec < 0 ? 0 : info.st_mtim.tv_sec);
  entry.mtime_ns = nanoseconds_of(info.st_mtim);
  entry.ctime_ns = nanoseconds_of(info.st_ctim);
  entry.inode = static_cast<std::uint64_t>(info.st_ino);
  return entry;
}

std::optional<LocalEntry> base_values_of(const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_mtim.tv_sec < 0) return std::nullopt;
  return entry_of(info);
}

namespace {

bool is_part_file_name(std::string_view name) {
  return name.size() > kPartSuffix.size() &&
         name.substr(name.size() - kPartSuffix.size()) == kPartSuffix;
}

}  // namespace

Result<LocalMap> scan_local(const fs::path& root, std::string_view zone,
                            std::vector<fs::path>* part_files, files::LocalFs& fs) {
  LocalMap map;
  OMBRIX_TRY(scan_local_each(
      root, zone,
      [&map](std::string&& key, const LocalEntry& entry) { map[std::move(key)] = entry; },
      part_files, nullptr, nullptr, fs));
  return map;
}

std::vector<FolderId> folder_ids_of(const std::vector<fs::path>& folders, files::LocalFs& fs) {
  std::vector<FolderId> ids;
  for (const fs::path& folder : folders) {
    const Result<std::optional<struct stat>> info = fs.stat_path(folder);
    if (info && *info && S_ISDIR((*info)->st_mode))
      ids.push_back(FolderId{(*info)->st_dev, (*info)->st_ino});
  }
  return ids;
}

Status scan_local_each(const fs::path& root, std::string_view zone, const ScanVisitor& found,
                       std::vector<fs::path>* part_files, const ScanFence* fence,
                       std::vector<UnreadItem>* unread, files::LocalFs& fs) {
  const auto fenced = [fence](const struct stat& info) {
    if (fence == nullptr || !S_ISDIR(info.st_mode)) return false;
    const FolderId id{info.st_dev, info.st_ino};
    return std::find(fence->folders.begin(), fence->folders.end(), id) != fence->folders.end();
  };
  // Each folder still to read, with its path relative to the root ("" for the root).
  std::vector<std::pair<fs::path, std::string>> stack;
  stack.emplace_back(root, std::string());
  while (!stack.empty()) {
    auto [dir_path, relative] = std::move(stack.back());
    stack.pop_back();

    // The first failure that ends the scan, met while reading this folder.
    std::optional<AppError> failure;
    // Left out when the caller takes the unreadable items; otherwise the scan ends.
    const auto unreadable = [&](std::string_view item_relative, AppError error) {
      if (unread == nullptr) {
        failure = std::move(error);
        return false;
      }
      unread->push_back(UnreadItem{key_of(zone, item_relative), std::move(error)});
      return true;
    };
    Status listed = fs.read_folder(dir_path, [&](const files::FolderEntry& item) {
      const std::string_view name = item.name();
      if (is_ignored(text::to_display(name))) {
        if (part_files != nullptr && is_part_file_name(name)) {
          const Result<std::optional<struct stat>> part = item.look();
          if (part && *part && S_ISREG((*part)->st_mode))
            part_files->push_back(dir_path / std::string(name));
        }
        return true;
      }
      if (!text::is_valid_utf8(name)) {
        // Its drive path could not be mapped back to this name: leave it out of the mirror.
        log::warning(log::kSync, "nom de fichier illisible ignoré dans {} : {}", dir_path.string(),
                     text::to_display(name));
        return true;
      }
      std::string child_relative =
          relative.empty() ? std::string(name) : fmt::format("{}/{}", relative, name);
      const Result<std::optional<struct stat>> info = item.look();
      // Removed since it was listed: gone indeed. Any other failure must not read as a
      // deletion, which the pass would carry out on the drive.
      if (!info) return unreadable(child_relative, info.error());
      if (!*info) return true;
      const std::optional<LocalEntry> entry = entry_of(**info);
      if (!entry) return true;  // symbolic links, sockets, devices

      if (fenced(**info)) {
        log::warning(log::kSync, "dossier d'Ombrix ou d'un autre espace laissé de côté : {}",
                     (dir_path / std::string(name)).string());
        if (fence->met != nullptr) fence->met->push_back(key_of(zone, child_relative));
        return true;
      }
      found(key_of(zone, child_relative), *entry);
      if (entry->is_dir)
        stack.emplace_back(dir_path / std::string(name), std::move(child_relative));
      return true;
    });
    if (failure) return *failure;
    if (!listed) {
      // The root unread is no scan at all; a folder below it is left out.
      if (relative.empty() || !unreadable(relative, listed.error())) return listed.error();
    }
  }
  return ok();
}

bool still_as_scanned(const fs::path& path, const std::optional<LocalEntry>& seen,
                      files::LocalFs& fs) {
  const Result<std::optional<struct stat>> info = fs.lstat(path);
  if (!info) return false;
  if (!*info) {
    if (seen) return false;
    // Absent as scanned only when its folder is there: a file or link now holding a folder of
    // the way (ENOTDIR) is a change.
    const Result<std::optional<struct stat>> parent = fs.lstat(path.parent_path());
    return parent && *parent && S_ISDIR((*parent)->st_mode);
  }
  const std::optional<LocalEntry> now = entry_of(**info);
  return now && seen && *now == *seen;
}

Result<FolderResult> ensure_folder(const fs::path& root, const fs::path& path, files::LocalFs& fs) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return FolderResult::Blocked;
  if (relative == ".") return FolderResult::Existed;

  // The folder could not be looked at: told as the creation that could not be made.
  const auto make_failed = [](const AppError& error) {
    return AppError::local(error.error_number(), LocalOp::MakeFolder, error.local_path());
  };
  FolderResult result = FolderResult::Existed;
  fs::path current = root;
  for (const fs::path& component : relative) {
    current /= component;
    const Result<std::optional<struct stat>> info = fs.lstat(current);
    if (!info) return make_failed(info.error());
    if (*info) {
      if (!S_ISDIR((*info)->st_mode)) return FolderResult::Blocked;
      continue;
    }
    if (Status made = fs.make_folder(current, 0777);
        !made && made.error().error_number() != EEXIST) {
      return made.error();
    }
    // Made now, or by someone else an instant ago: check it is a folder all the same.
    const Result<std::optional<struct stat>> now = fs.lstat(current);
    if (!now || !*now || !S_ISDIR((*now)->st_mode)) return FolderResult::Blocked;
    result = FolderResult::Created;
  }
  return result;
}

}  // namespace ombrix::sync
