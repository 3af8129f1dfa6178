#include "files/flush_trust.hpp"

#include <array>

namespace ombrix::files {
namespace {

// Magic numbers of <linux/magic.h>, spelt out so that the table reads alone.
constexpr std::array<long, 10> kTrusted = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // XFS
    0x9123683E,  // Btrfs
    0xF2F52010,  // F2FS
    0x3153464A,  // JFS
    0x52654973,  // ReiserFS
    0xCA451A4E,  // bcachefs
    0x794C7630,  // overlayfs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
};

}  // namespace

bool syncfs_covers_files(long file_system_type) {
  for (const long trusted : kTrusted) {
    if (trusted == file_system_type) return true;
  }
  return false;
}

bool syncfs_covers_files_at(const std::filesystem::path& path, LocalFs& local) {
  const Result<long> type = local.file_system_type(path);
  return type && syncfs_covers_files(*type);
}

}  // namespace ombrix::files
