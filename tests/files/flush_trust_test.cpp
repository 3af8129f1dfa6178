// Which file systems one syncfs is trusted to flush: the local disk and memory file systems;
// never FUSE, network file systems or a type this program does not know.
#include "files/flush_trust.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace ombrix::files {
namespace {

TEST(FlushTrustTest, SyncfsIsTrustedOnlyWhereItIsKnownToReachTheDisk) {
  struct Case {
    const char* name;
    long type;  // statfs's f_type
    bool trusted;
  };
  const Case cases[] = {
      {"ext2/ext3/ext4", 0xEF53, true},
      {"XFS", 0x58465342, true},
      {"Btrfs", 0x9123683E, true},
      {"F2FS", 0xF2F52010, true},
      {"tmpfs", 0x01021994, true},
      {"overlayfs", 0x794C7630, true},
      {"FUSE", 0x65735546, false},
      {"FUSE control", 0x65735543, false},
      {"NFS", 0x6969, false},
      {"CIFS", static_cast<long>(0xFF534D42), false},
      {"SMB2", static_cast<long>(0xFE534D42), false},
      {"SMB", 0x517B, false},
      {"Ceph", 0x00C36400, false},
      {"9p", 0x01021997, false},
      {"AFS", 0x5346414F, false},
      {"vfat", 0x4D44, false},
      {"exFAT", 0x2011BAB0, false},
      {"ecryptfs", 0xF15F, false},
      {"proc", 0x9FA0, false},
      {"zero", 0, false},
      {"unknown", 0x12345678, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syncfs_covers_files(c.type), c.trusted) << c.name;
  }
}

TEST(FlushTrustTest, ThePathsFileSystemDecides) {
  EXPECT_FALSE(syncfs_covers_files_at("/proc/self"));
  EXPECT_FALSE(syncfs_covers_files_at("/nonexistent/ombrix/flush"));
  if (std::filesystem::is_directory("/dev/shm")) {
    EXPECT_TRUE(syncfs_covers_files_at("/dev/shm"));
  }
}

}  // namespace
}  // namespace ombrix::files
