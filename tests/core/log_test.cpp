// The log file: private to the user, and rotated so that it never grows without bound.
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// Each test opens its own file; the console stays quiet and the limit goes back afterwards.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { log::set_console(false); }
  void TearDown() override {
    log::set_rotation_limit(log::kRotationBytes);
    log::open_file(dir_ / "after" / "ombrix.log");
    log::set_console(true);
  }
  TempDir dir_;
};

TEST_F(LogFile, IsTheOwnersAloneWhateverTheUmask) {
  const testing::ScopedUmask umask(022);
  const fs::path file = dir_ / "state" / "com.ombrix.desktop" / "logs" / "ombrix.log";
  log::open_file(file);
  log::info(log::kLib, "premier enregistrement");
  EXPECT_EQ(mode_of(file.parent_path()), 0700);
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_NE(read_file(file).find("premier enregistrement"), std::string::npos);

  // A file an earlier version left open to others is closed to them when it is opened again.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  log::open_file(file);
  EXPECT_EQ(mode_of(file), 0600);
}

TEST_F(LogFile, RotatesAtTheLimitAndKeepsThreeFiles) {
  const testing::ScopedUmask umask(022);
  const fs::path file = dir_ / "logs" / "ombrix.log";
  constexpr std::uint64_t kLimit = 4096;
  log::set_rotation_limit(kLimit);
  log::open_file(file);
  // About 100 bytes a record: 400 records fill ten files' worth.
  for (int i = 0; i < 400; ++i)
    log::info(log::kLib, "enregistrement {:04} {}", i, std::string(60, 'x'));

  const fs::path first = file.string() + ".1";
  const fs::path second = file.string() + ".2";
  for (const auto& kept : {file, first, second}) {
    SCOPED_TRACE(kept.string());
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_LE(fs::file_size(kept), kLimit);
    EXPECT_EQ(mode_of(kept), 0600);
  }
  EXPECT_FALSE(fs::exists(file.string() + ".3"));
  // The newest records are in the current file, and nothing was lost at the last turn: the
  // record before the current file's first one closes the file before it.
  const std::string current = read_file(file);
  EXPECT_NE(current.find("enregistrement 0399"), std::string::npos);
  const auto first_number = std::stoi(current.substr(current.find("enregistrement ") + 15, 4));
  EXPECT_NE(read_file(first).find(fmt::format("enregistrement {:04}", first_number - 1)),
            std::string::npos);
  EXPECT_EQ(read_file(second).find("enregistrement 0000"), std::string::npos);
}

}  // namespace
}  // namespace ombrix
