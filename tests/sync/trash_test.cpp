// Local deletions of a pass go to the desktop's trash: the real pass against the development vault,
// with the freedesktop trash of the Linux library. run_isolated gives the test its own
// XDG_DATA_HOME, so the trash is $XDG_DATA_HOME/Trash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/freedesktop_trash.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

constexpr std::int64_t kT = 1700000000;

fs::path trash_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return fs::path(data != nullptr ? data : "") / "Trash";
}

class TrashTest : public SyncFixture {};

TEST_F(TrashTest, FileDeletedOnTheDriveIsFoundInTheTrash) {
  ASSERT_NE(std::getenv("XDG_DATA_HOME"), nullptr) << "run through tests/support/run_isolated";
  const auto freedesktop = platform::linux_impl::make_freedesktop_trash();
  trash = freedesktop.get();
  put_remote("releve.pdf", "le relevé", kT);
  put_remote("garde.txt", "reste", kT);
  pass_ok();
  vault::remove_remote(remote("releve.pdf"));
  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary.removed_local, 1u);
  EXPECT_FALSE(local_exists("releve.pdf"));
  ASSERT_TRUE(fs::exists(trash_folder() / "files/releve.pdf"));
  EXPECT_EQ(vault::read_file(trash_folder() / "files/releve.pdf"), "le relevé");
  const std::string info = vault::read_file(trash_folder() / "info/releve.pdf.trashinfo");
  EXPECT_NE(info.find("Path=" + local("releve.pdf").string()), std::string::npos) << info;
  EXPECT_EQ(read_local("garde.txt"), "reste");
}

// A trash that refuses: the file stays where it is, named in the failures, and the base is kept
// so the next pass tries again.
class RefusingTrash final : public platform::Trash {
 public:
  Result<bool> move_to_trash(const fs::path& path) override {
    return AppError::other("mise à la corbeille de " + path.string() + " : refusé");
  }
};

TEST_F(TrashTest, TrashRefusingAFileKeepsIt) {
  RefusingTrash refusing;
  trash = &refusing;
  put_remote("a.txt", "a", kT);
  put_remote("garde.txt", "reste", kT);
  pass_ok();
  vault::remove_remote(remote("a.txt"));
  const PassSummary summary = pass_ok();
  ASSERT_EQ(summary.failures.size(), 1u);
  EXPECT_EQ(summary.failures[0].path, remote("a.txt"));
  EXPECT_EQ(summary.failures[0].message,
            "mise à la corbeille de " + local("a.txt").string() + " : refusé");
  EXPECT_EQ(read_local("a.txt"), "a");
  EXPECT_TRUE(base(remote("a.txt")));
}

// A file on another file system than the home trash goes to the trash of its own mount: the
// shared ".Trash/UID" when ".Trash" is a sticky folder (not a link), else ".Trash-UID". Its info
// file gives the path from the mount's top. A tmpfs mounted in the test's folder is that mount.
TEST(MountTrashTest, FileOnAnotherFileSystemGoesToItsMountsTrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs here needs root";
  const std::string mount = ::ombrix::testing::program_in_path("mount");
  const std::string umount = ::ombrix::testing::program_in_path("umount");
  if (mount.empty() || umount.empty()) GTEST_SKIP() << "mount or umount is not in PATH";
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* name;
    std::optional<fs::perms> shared;  // a ".Trash" folder at the top, with these permissions
    std::string trash;                // where the file goes, from the top
  };
  const Case cases[] = {
      {"no shared trash", std::nullopt, ".Trash-" + uid},
      {"shared sticky trash", fs::perms::all | fs::perms::sticky_bit, ".Trash/" + uid},
      {"shared trash without the sticky bit", fs::perms::all, ".Trash-" + uid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault::TempDir dir;
    const fs::path top = dir / "disque";
    fs::create_directories(top);
    const vault::ProcessResult mounted =
        vault::run_process({mount, "-t", "tmpfs", "ombrix-test", top.string()});
    if (mounted.exit_code != 0)
      GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.out << mounted.err;
    struct Unmount {
      std::string umount;
      fs::path at;
      ~Unmount() { (void)vault::run_process({umount, at.string()}); }
    } unmount{umount, top};
    if (c.shared) {
      fs::create_directory(top / ".Trash");
      fs::permissions(top / ".Trash", *c.shared);
    }
    vault::write_file(top / "Docs/relevé mai.pdf", "le relevé");

    const auto freedesktop = platform::linux_impl::make_freedesktop_trash_at(dir / "Trash");
    const Result<bool> moved = freedesktop->move_to_trash(top / "Docs/relevé mai.pdf");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(*moved);
    EXPECT_FALSE(fs::exists(top / "Docs/relevé mai.pdf"));
    EXPECT_EQ(vault::read_file(top / c.trash / "files/relevé mai.pdf"), "le relevé");
    const std::string info = vault::read_file(top / c.trash / "info/relevé mai.pdf.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=Docs/relev%C3%A9%20mai.pdf\nDeletionDate=", 0), 0u)
        << info;
    EXPECT_FALSE(fs::exists(dir / "Trash/files/relevé mai.pdf"));
  }
}

}  // namespace
}  // namespace ombrix::sync::testing
