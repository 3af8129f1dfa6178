// The dashboard's counts end to end in the real engine, against the development vault: a large
// download among many small ones. A relay in front of the drive holds the large file's answer
// part-way, so that the first pass is certainly still fetching it while the test looks: the small
// files are already in the folder, the window's counter of files done has moved, and the
// transfer block names the large file, the one still under way. The
// screenshot goes to screenshots/e2e/progress-large-download.png in the build tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/gated_relay.hpp"
#include "support/page_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSmallFiles = 200;
constexpr std::size_t kLargeSize = 24u << 20;

std::string small_name(int i) { return "note-" + std::to_string(1000 + i) + ".txt"; }
std::string small_bytes(int i) { return "note numéro " + std::to_string(i) + "\n"; }

// The counter line, when the dashboard shows one: [files done, files total], else null.
constexpr const char* kCounter =
    "const line = document.querySelector('.pass-line');"
    "const m = line && /Fichiers : (\\d+) \\/ (\\d+)/.exec(line.textContent);"
    "return m ? [Number(m[1]), Number(m[2])] : null;";
// The counter, while a pass runs, shows at least arguments[0] files done and not all of them.
constexpr const char* kCounterMoved =
    "const line = document.querySelector('.pass-line');"
    "const m = line && /Fichiers : (\\d+) \\/ (\\d+)/.exec(line.textContent);"
    "return !!m && Number(m[1]) >= arguments[0] && Number(m[1]) < Number(m[2]) &&"
    "  document.querySelector('.badge')?.className === 'badge run';";

class ProgressEndToEnd : public testing::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    if (HasFatalFailure()) return;
    fs::remove(shot_path("progress-large-download"));
    relay_ = drive_relay();
    ASSERT_NE(relay_->port(), 0);
  }

  void TearDown() override {
    // The browser goes before the relay it may still be talking through.
    PageFixture::TearDown();
    if (relay_) relay_->release_answer();
  }

  std::unique_ptr<testing::GatedRelay> relay_;
};

TEST_F(ProgressEndToEnd, ALargeDownloadAmongSmallOnesCountsFilesAsTheyLand) {
  const std::string zone = vault_->writable_zone;
  std::string large(kLargeSize, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  // First in the plan's order, so that every small file comes after it.
  testing::put_remote_file(zone + "/Film/bobine.bin", large);
  for (int i = 0; i < kSmallFiles; ++i)
    testing::put_remote_file(zone + "/Notes/" + small_name(i), small_bytes(i));
  // The large answer stops after its first MiB until the test has looked.
  relay_->hold_answer("/bobine.bin HTTP/", 1u << 20);
  testing::call("set_hosts", {{"webdavUrl", "http://127.0.0.1:" + std::to_string(relay_->port())},
                              {"appUrl", vault_->app_url}});

  start_session();
  ASSERT_NE(session_, nullptr);
  const fs::path folder = fs::path(std::getenv("HOME")) / "Coffre Martin";
  pair_and_set_up(folder, /*screenshots=*/false);
  if (HasFatalFailure()) return;

  const auto small_files_here = [&] {
    for (int i = 0; i < kSmallFiles; ++i)
      if (testing::read_file(folder / "Notes" / small_name(i)) != small_bytes(i)) return false;
    return true;
  };
  // While the large file is held part-way, the small ones land and the counter counts them.
  const json all_small = json::array({kSmallFiles});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return relay_->answer_held() && small_files_here() && run(kCounterMoved, all_small) == true;
      },
      std::chrono::seconds(90)))
      << run(kCounter).dump() << "\n"
      << diagnostics();
  // One transfer left, held part-way: the block names it, not whichever small file reported
  // last (that one finished, at 100 %).
  EXPECT_TRUE(
      wait_for("const line = document.querySelector('.progress-line');"
               "return !!line && line.textContent.includes('bobine.bin');"))
      << run("return document.querySelector('.progress-line')?.textContent ?? null;").dump();
  EXPECT_TRUE(testing::wait_until(
      [&] { return shot_while(kCounterMoved, "progress-large-download", all_small); },
      testing::kScreenWait))
      << diagnostics();
  EXPECT_TRUE(relay_->answer_held()) << "the large file was still under way";
  EXPECT_FALSE(fs::exists(folder / "Film" / "bobine.bin"));
  // Every small file counted, the large one (and nothing else) still to come.
  const json counter = run(kCounter);
  ASSERT_TRUE(counter.is_array()) << counter.dump();
  EXPECT_GE(counter[0], kSmallFiles);
  EXPECT_GT(counter[1], kSmallFiles);
  EXPECT_LT(counter[0], counter[1]);

  // Let the large file through: it arrives whole and the pass ends.
  relay_->release_answer();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::error_code error;
        return badge() == "badge ok" &&
               fs::file_size(folder / "Film" / "bobine.bin", error) == kLargeSize;
      },
      std::chrono::seconds(90)))
      << diagnostics();
  EXPECT_TRUE(testing::read_file(folder / "Film" / "bobine.bin") == large);
  EXPECT_TRUE(wait_for("return document.querySelector('.pass-line') === null;"))
      << "the counter goes with the pass";
}

}  // namespace
}  // namespace ombrix
