// The local side of a pass on a real temporary folder: the scan (symbolic links, ignored names,
// keys, times), the "still as scanned" check, and folder creation that never leaves the root.
#include "sync/local_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;
using ::ombrix::testing::TempDir;
using ::ombrix::testing::write_file;

// Sets only the modification time (UTIME_OMIT keeps the access time) with zero nanoseconds, on the
// entry itself rather than any link target, so later exact-nanosecond expectations are
// predictable.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Zone and relative path are joined with exactly one slash: a trailing slash on the zone and
// doubled slashes collapse, the root zone "/" gives no double slash, and an empty relative path
// yields the zone itself.
TEST(KeyOf, JoinsZoneAndComponents) {
  EXPECT_EQ(key_of("/Famille", "a/b.txt"), "/Famille/a/b.txt");
  EXPECT_EQ(key_of("/Famille/", "a//b.txt"), "/Famille/a/b.txt");
  EXPECT_EQ(key_of("/", "a.txt"), "/a.txt");
  EXPECT_EQ(key_of("/Famille", ""), "/Famille");
}

// The expected map holds just two files and two folders, so both links, every ignored name,
// everything under the ignored folder, the non-UTF-8 name and the FIFO must all be absent;
// following the folder link would add Ailleurs/secret.txt.
TEST(ScanLocal, RecordsFoldersAndFilesWithoutFollowingLinks) {
  TempDir dir;
  const fs::path root = dir / "root";
  TempDir outside;
  write_file(outside / "secret.txt", "outside");
  write_file(root / "a.txt", "12345");
  set_mtime(root / "a.txt", 1700000000);
  write_file(root / "Docs" / "Relevé mai.pdf", "pdf");
  set_mtime(root / "Docs" / "Relevé mai.pdf", -5);  // before the epoch: recorded as 0
  fs::create_directories(root / "Vide");
  fs::create_symlink(outside / "secret.txt", root / "lien.txt");
  fs::create_directory_symlink(outside.path(), root / "Ailleurs");
  // Ignored names, and everything below an ignored folder.
  write_file(root / ".DS_Store", "x");
  write_file(root / "Docs" / "~$rapport.docx", "x");
  write_file(root / "a.txt.ombrix-part", "x");
  write_file(root / ".ombrix-owner", "{}");
  write_file(root / ".TemporaryItems" / "inner.txt", "x");
  // A name that is not UTF-8 has no drive path.
  write_file(root / std::string("bad\xff.txt"), "x");
  // A FIFO is neither a regular file nor a folder, and the expected map leaves it out.
  ASSERT_EQ(::mkfifo((root / "tube").c_str(), 0600), 0);

  // Keys come out prefixed with the zone, as key_of builds them.
  Result<LocalMap> scanned = scan_local(root, "/Famille");
  ASSERT_TRUE(scanned) << scanned.error().message();
  // A file's exact values: the nanosecond times and the inode, as lstat reports them.
  auto file = [](const fs::path& path, std::uint64_t size, std::uint64_t mtime,
                 std::int64_t mtime_ns) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    LocalEntry entry;
    entry.size = size;
    entry.mtime = mtime;
    entry.mtime_ns = mtime_ns;
    // Seconds times 10^9 plus the nanosecond part, e.g. 1700000000 s with 0 ns gives
    // 1700000000'000000000.
    entry.ctime_ns =
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    entry.inode = info.st_ino;
    return entry;
  };
  // Folder entries carry only is_dir: the scan must leave size, times and inode at their defaults
  // for folders.
  LocalEntry folder;
  folder.is_dir = true;
  const LocalMap expected = {
      {"/Famille/a.txt", file(root / "a.txt", 5, 1700000000, 1700000000'000000000)},
      {"/Famille/Docs", folder},
      {"/Famille/Docs/Relevé mai.pdf", file(root / "Docs" / "Relevé mai.pdf", 3, 0, -5'000000000)},
      {"/Famille/Vide", folder},
  };
  EXPECT_EQ(*scanned, expected);
  // Two distinct files must get distinct inodes, which still_as_scanned relies on to spot a
  // replaced file.
  EXPECT_NE(scanned->at("/Famille/a.txt").inode, scanned->at("/Famille/Docs/Relevé mai.pdf").inode);
}

TEST(ScanLocal, UnreadableFolderEndsTheScan) {
  // Root bypasses the mode 0 set below, so the listing would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  fs::create_directories(dir / "root" / "closed");
  ASSERT_EQ(::chmod((dir / "root" / "closed").c_str(), 0), 0);
  Result<LocalMap> scanned = scan_local(dir / "root", "/Z");
  ::chmod((dir / "root" / "closed").c_str(), 0700);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(),
            AppError::local(EACCES, LocalOp::List, (dir / "root" / "closed").string()));
  EXPECT_EQ(scanned.error().kind(), ErrorKind::PermissionDenied);
}

// A file whose metadata cannot be read must not be taken as gone: the pass would delete it on the
// drive. A folder that can be listed but not searched (read without execute permission) makes
// every entry's metadata unreadable. Root ignores permissions, so it scans as "nobody", from
// inside the root so that the folders above need not let "nobody" through.
TEST(ScanLocal, EntryWhoseMetadataCannotBeReadEndsTheScan) {
  TempDir dir;
  write_file(dir / "root" / "sous" / "a.txt", "a");
  // Mode 0644 lets the folder be listed but not searched, so lstat on a.txt fails while its name
  // is still seen.
  ASSERT_EQ(::chmod((dir / "root" / "sous").c_str(), 0644), 0);
  // Exit codes: 0 is a permission error under sous, 1 the file silently dropped, 2 any other
  // error, 3 the file read normally.
  const auto scan_outcome = [](const fs::path& root) {
    Result<LocalMap> scanned = scan_local(root, "/Z");
    if (scanned) return scanned->count("/Z/sous/a.txt") == 0 ? 1 : 3;
    if (scanned.error().kind() != ErrorKind::PermissionDenied) return 2;
    // find(...) == 0 checks that the reported path starts with the sous folder.
    return scanned.error().local_path().find((root / "sous").string()) == 0 ? 0 : 2;
  };
  int outcome = 0;
  if (::geteuid() != 0) {
    outcome = scan_outcome(dir / "root");
  } else {
    // Dropping privileges happens in a child so the test process keeps root for cleanup.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is dropped before the user, because after setuid a non-root process can no
      // longer call setgid; chdir runs first while still root.
      if (::chdir((dir / "root").c_str()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(4);
      }
      ::_exit(scan_outcome("."));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
  }
  ::chmod((dir / "root" / "sous").c_str(), 0755);
  EXPECT_EQ(outcome, 0) << "1: the file was left out of the scan as if deleted; 2: another error; "
                           "3: the file was read; 4: could not become nobody";
}

// A missing root is reported as a failed List of the root with ENOENT, not as an empty scan.
TEST(ScanLocal, MissingRootFails) {
  TempDir dir;
  Result<LocalMap> scanned = scan_local(dir / "absent", "/Z");
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), AppError::local(ENOENT, LocalOp::List, (dir / "absent").string()));
  EXPECT_EQ(scanned.error().kind(), ErrorKind::LocalNotFound);
}

TEST(StillAsScanned, ComparesKindSizeTimesAndInode) {
  TempDir dir;
  const fs::path file = dir / "f.txt";
  // std::nullopt means "absent at scan time", which matches while the file still does not exist.
  EXPECT_TRUE(still_as_scanned(file, std::nullopt));
  write_file(file, "abc");
  set_mtime(file, 1700000000);
  struct stat info {};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  const std::optional<LocalEntry> seen = entry_of(info);
  EXPECT_TRUE(still_as_scanned(file, seen));
  EXPECT_FALSE(still_as_scanned(file, std::nullopt)) << "created since the scan";
  set_mtime(file, 1700000001);
  EXPECT_FALSE(still_as_scanned(file, seen)) << "saved again, same size";
  write_file(file, "abcd");
  set_mtime(file, 1700000000);
  EXPECT_FALSE(still_as_scanned(file, seen)) << "saved again, same time";
  write_file(file, "xyz");
  set_mtime(file, 1700000000);
  // Size and modification time match the scanned entry here, so only other recorded fields such as
  // the change time can reveal the rewrite.
  EXPECT_FALSE(still_as_scanned(file, seen)) << "saved again, same size and time to the ns";
  fs::remove(file);
  EXPECT_FALSE(still_as_scanned(file, seen)) << "removed since the scan";
  write_file(dir / "autre.txt", "abc");
  set_mtime(dir / "autre.txt", 1700000000);
  // The rename brings in a file with the same size and modification time but a different inode.
  fs::rename(dir / "autre.txt", file);
  EXPECT_FALSE(still_as_scanned(file, seen)) << "replaced by another file (another inode)";
  fs::remove(file);
  fs::create_symlink(dir / "elsewhere", file);
  // The link dangles, so an absence check that follows links would see nothing; the link must
  // count as something present.
  EXPECT_FALSE(still_as_scanned(file, std::nullopt)) << "a link took the name";
}

// Blocked is a successful result, not an error: a link or a file in the path stops creation
// without creating anything through it.
TEST(EnsureFolder, CreatesMissingFoldersAndNeverGoesThroughALink) {
  TempDir dir;
  TempDir outside;
  const fs::path root = dir / "root";
  fs::create_directories(root);

  Result<FolderResult> made = ensure_folder(root, root / "a" / "b");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, FolderResult::Created);
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  made = ensure_folder(root, root / "a" / "b");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, FolderResult::Existed);
  made = ensure_folder(root, root);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, FolderResult::Existed);

  fs::create_directory_symlink(outside.path(), root / "lien");
  made = ensure_folder(root, root / "lien" / "c");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, FolderResult::Blocked);
  EXPECT_FALSE(fs::exists(outside / "c"));

  write_file(root / "fichier", "x");
  made = ensure_folder(root, root / "fichier" / "d");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, FolderResult::Blocked);
}

}  // namespace
}  // namespace ombrix::sync
