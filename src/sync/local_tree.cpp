#include "sync/local_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "files/file_io.hpp"
#include "log.hpp"
#include "sync/policy.hpp"
#include "text/utf8.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;

AppError read_failed(const fs::path& dir, int error) {
  return AppError::local(error, LocalOp::List, dir.string());
}

// Closes the directory stream whatever happens.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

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
                            std::vector<fs::path>* part_files) {
  LocalMap map;
  OMBRIX_TRY(scan_local_each(
      root, zone,
      [&map](std::string&& key, const LocalEntry& entry) { map[std::move(key)] = entry; },
      part_files));
  return map;
}

std::vector<FolderId> folder_ids_of(const std::vector<fs::path>& folders) {
  std::vector<FolderId> ids;
  for (const fs::path& folder : folders) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      ids.push_back(FolderId{info.st_dev, info.st_ino});
  }
  return ids;
}

Status scan_local_each(const fs::path& root, std::string_view zone, const ScanVisitor& found,
                       std::vector<fs::path>* part_files, const ScanFence* fence) {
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

    DirStream dir(::opendir(dir_path.c_str()));
    if (dir.get() == nullptr) return read_failed(dir_path, errno);
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) return read_failed(dir_path, errno);
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      if (is_ignored(text::to_display(name))) {
        struct stat part {};
        if (part_files != nullptr && is_part_file_name(name) &&
            ::fstatat(dir_fd, item->d_name, &part, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(part.st_mode)) {
          part_files->push_back(dir_path / std::string(name));
        }
        continue;
      }
      if (!text::is_valid_utf8(name)) {
        // Its drive path could not be mapped back to this name: leave it out of the mirror.
        log::warning(log::kSync, "nom de fichier illisible ignoré dans {} : {}", dir_path.string(),
                     text::to_display(name));
        continue;
      }
      struct stat info {};
      if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Removed since it was listed: gone indeed. Any other failure must not read as a
        // deletion, which the pass would carry out on the drive.
        if (errno == ENOENT) continue;
        return read_failed(dir_path / std::string(name), errno);
      }
      const std::optional<LocalEntry> entry = entry_of(info);
      if (!entry) continue;  // symbolic links, sockets, devices

      std::string child_relative =
          relative.empty() ? std::string(name) : fmt::format("{}/{}", relative, name);
      if (fenced(info)) {
        log::warning(log::kSync, "dossier d'Ombrix ou d'un autre espace laissé de côté : {}",
                     (dir_path / std::string(name)).string());
        if (fence->met != nullptr) fence->met->push_back(key_of(zone, child_relative));
        continue;
      }
      found(key_of(zone, child_relative), *entry);
      if (entry->is_dir)
        stack.emplace_back(dir_path / std::string(name), std::move(child_relative));
    }
  }
  return ok();
}

bool still_as_scanned(const fs::path& path, const std::optional<LocalEntry>& seen) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT && !seen;
  const std::optional<LocalEntry> now = entry_of(info);
  return now && seen && *now == *seen;
}

Result<FolderResult> ensure_folder(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return FolderResult::Blocked;
  if (relative == ".") return FolderResult::Existed;

  FolderResult result = FolderResult::Existed;
  fs::path current = root;
  for (const fs::path& component : relative) {
    current /= component;
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return FolderResult::Blocked;
      continue;
    }
    if (errno != ENOENT || (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST)) {
      return AppError::local(errno, LocalOp::MakeFolder, current.string());
    }
    // Made now, or by someone else an instant ago: check it is a folder all the same.
    if (::lstat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return FolderResult::Blocked;
    }
    result = FolderResult::Created;
  }
  return result;
}

}  // namespace ombrix::sync
