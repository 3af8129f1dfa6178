// Local deletions of a pass go to the desktop's trash: the real pass against the development vault,
// with the freedesktop trash of the Linux library. run_isolated gives the test its own
// XDG_DATA_HOME, so the trash is $XDG_DATA_HOME/Trash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/freedesktop_trash.hpp"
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
  EXPECT_EQ(summary.failures[0],
            "mise à la corbeille de " + local("a.txt").string() + " : refusé : " + remote("a.txt"));
  EXPECT_EQ(read_local("a.txt"), "a");
  EXPECT_TRUE(base(remote("a.txt")));
}

}  // namespace
}  // namespace ombrix::sync::testing
