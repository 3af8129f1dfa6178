// The page end to end in the real engine: WebKitWebDriver starts `ombrix --automation` on the
// virtual screen and drives its window as the user would, against the development vault, from a
// fresh configuration folder. The test plays the rest of the desktop: the portal answers the
// folder dialog, the desktop's handler for web addresses is a browser that approves this computer
// on the vault's device page, and a relay in front of the drive holds a pass while its screen is
// taken. A screenshot of each screen is saved under the build tree (screenshots/e2e/; the loading
// card's is real_page_test's, since here the shell answers before one can be taken) for review;
// the test prints the folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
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
using testing::kScreenWait;

// With Bienvenue.txt, deleting them all here is beyond the guard's 20 files and 50 %.
constexpr int kHeldFiles = 24;

// The activity lines as [tag text, tag class, name].
constexpr const char* kActivity =
    "return [...document.querySelectorAll('.activity-line')].map((l) => ["
    "  l.querySelector('.tag').textContent, l.querySelector('.tag').className,"
    "  l.querySelector('.activity-name').textContent]);";
constexpr const char* kHeldText =
    "const h = document.querySelector('section.held'); return h ? h.textContent : null;";

// The actions row's buttons as [label, middle, left, right], in whole pixels.
constexpr const char* kActionsRow =
    "return [...document.querySelectorAll('.actions > button')].map((b) => {"
    "  const r = b.getBoundingClientRect();"
    "  return [b.textContent.trim(), Math.round(r.top + r.height / 2), Math.round(r.left),"
    "    Math.round(r.right)];"
    "});";

// Every button of the row on one line, none cut short, in a window of its first size.
void expect_one_line(const json& row) {
  ASSERT_EQ(row.size(), 4u) << row.dump();
  for (const auto& button : row)
    EXPECT_LE(std::abs(button[1].get<int>() - row[0][1].get<int>()), 1) << row.dump();
  for (std::size_t i = 1; i < row.size(); ++i)
    EXPECT_GT(row[i][2].get<int>(), row[i - 1][3].get<int>()) << row.dump();
}

std::string piece_name(int i) { return "piece-" + std::to_string(100 + i) + ".txt"; }
std::string piece_bytes(int i) { return "pièce numéro " + std::to_string(i) + "\n"; }

// The fixture and a relay in front of the drive that holds a pass while its screen is taken.
class PageEndToEnd : public testing::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    if (HasFatalFailure()) return;
    // This suite's screenshots of an earlier run go; the others are other programs'.
    const std::set<std::string> others = {"01-loading.png", "07-update-offer.png",
                                          "08-update-installing.png", "09-update-refused.png",
                                          "progress-large-download.png"};
    for (const auto& entry : fs::directory_iterator(shots_))
      if (!others.count(entry.path().filename().string())) fs::remove(entry.path());
    const auto port_at = vault_->webdav_url.rfind(':');
    relay_ =
        std::make_unique<testing::GatedRelay>(std::stoi(vault_->webdav_url.substr(port_at + 1)));
    ASSERT_NE(relay_->port(), 0);
  }

  void TearDown() override {
    // The browser goes before the relay it may still be talking through.
    PageFixture::TearDown();
    if (relay_) relay_->release();
  }

  std::unique_ptr<testing::GatedRelay> relay_;
};

TEST_F(PageEndToEnd, PairSetUpSyncRestoreHeldDeletionsAndDisconnect) {
  const std::string zone = vault_->writable_zone;
  for (int i = 0; i < kHeldFiles; ++i)
    testing::put_remote_file(zone + "/Lot/" + piece_name(i), piece_bytes(i));
  // The instance talks to the development vault, to its drive through the relay.
  testing::call("set_hosts", {{"webdavUrl", "http://127.0.0.1:" + std::to_string(relay_->port())},
                              {"appUrl", vault_->app_url}});

  start_session();
  ASSERT_NE(session_, nullptr);
  const fs::path folder = fs::path(std::getenv("HOME")) / "Coffre Martin";
  pair_and_set_up(folder);
  if (HasFatalFailure()) return;

  // The first pass brings the zone down.
  const auto all_pieces_here = [&] {
    for (int i = 0; i < kHeldFiles; ++i)
      if (testing::read_file(folder / "Lot" / piece_name(i)) != piece_bytes(i)) return false;
    return true;
  };
  ASSERT_TRUE(testing::wait_until([&] { return all_pieces_here() && badge() == "badge ok"; },
                                  std::chrono::seconds(60)))
      << diagnostics();

  // A file dropped in the folder starts a pass, held at the drive's gate long enough to see it
  // running; then it goes up, shows as sent, and the badge comes back to idle.
  relay_->hold();
  testing::write_file(folder / "Déposé.txt", "posé dans le dossier");
  const std::string syncing = "return document.querySelector('.badge')?.className === 'badge run';";
  EXPECT_TRUE(testing::wait_until(
      [&] { return relay_->waiting() && shot_while(syncing, "04-dashboard-syncing"); },
      kScreenWait))
      << diagnostics();
  // The row of actions at the window's first width (1180 pixels): one line, while syncing too.
  EXPECT_EQ(run("return window.innerWidth;"), 1180);
  const json syncing_row = run(kActionsRow);
  expect_one_line(syncing_row);
  relay_->release();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const json lines = run(kActivity);
        for (const auto& line : lines)
          if (line[2] == "Déposé.txt" && line[0] == "envoyé" && line[1] == "tag uploaded")
            return true;
        return false;
      },
      std::chrono::seconds(60)))
      << diagnostics();
  EXPECT_EQ(testing::read_remote_file(zone + "/Déposé.txt"), "posé dans le dossier");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return shot_while("return document.querySelector('.badge')?.className === 'badge ok';",
                          "05-dashboard-idle");
      },
      kScreenWait))
      << diagnostics();
  auto badge_element = session_->find(".badge");
  ASSERT_TRUE(badge_element) << badge_element.error().message();
  auto badge_text = session_->text(*badge_element);
  ASSERT_TRUE(badge_text) << badge_text.error().message();
  EXPECT_EQ(*badge_text, "À jour");
  // Idle, the buttons are where they were while syncing, across the row: only the primary
  // button's label changed. (The row itself sits lower by the "Dernière passe" line above it.)
  const json idle_row = run(kActionsRow);
  expect_one_line(idle_row);
  ASSERT_EQ(idle_row.size(), syncing_row.size());
  for (std::size_t i = 0; i < idle_row.size(); ++i) {
    EXPECT_EQ(idle_row[i][2], syncing_row[i][2]) << idle_row.dump() << syncing_row.dump();
    EXPECT_EQ(idle_row[i][3], syncing_row[i][3]) << idle_row.dump() << syncing_row.dump();
  }
  // This build has no update key: the strip says that updates are off, with nothing to check.
  EXPECT_EQ(run("const u = document.querySelector('.update');"
                "return u.textContent.endsWith("
                "  ' · Mises à jour automatiques désactivées dans cette version') &&"
                "  u.querySelector('button') === null;"),
            true)
      << run("return document.querySelector('.update').outerHTML;");
  // The shipped font, not a fallback, draws the page.
  EXPECT_EQ(run("return document.fonts.check('600 13px Montserrat') &&"
                "  [...document.fonts].some((f) => f.family.replace(/\"/g, '') === 'Montserrat'"
                "    && f.status === 'loaded');"),
            true);

  // Deleting the lot here is a mass deletion: held back, shown, and the files come back.
  for (int i = 0; i < kHeldFiles; ++i) fs::remove(folder / "Lot" / piece_name(i));
  const std::string held_box =
      "const h = document.querySelector('section.held');"
      "return !!h && h.textContent.includes(arguments[0]);";
  const json held_sentence =
      json::array({std::to_string(kHeldFiles) + " fichiers ont été supprimés de ce dossier."});
  ASSERT_TRUE(wait_for(held_box, held_sentence, std::chrono::seconds(60))) << diagnostics();
  for (int i = 0; i < kHeldFiles; ++i) {
    SCOPED_TRACE(piece_name(i));
    EXPECT_TRUE(testing::remote_exists(zone + "/Lot/" + piece_name(i)));
  }
  // The box goes while a pass runs and comes back after it: a screenshot taken while it stands.
  EXPECT_TRUE(testing::wait_until(
      [&] { return shot_while(held_box, "06-held-deletions", held_sentence); }, kScreenWait));
  ASSERT_TRUE(wait_for_button("Restaurer les fichiers"));
  click("Restaurer les fichiers");
  EXPECT_TRUE(testing::wait_until(all_pieces_here, std::chrono::seconds(60))) << diagnostics();
  EXPECT_TRUE(wait_for("return document.querySelector('section.held') === null;"))
      << run(kHeldText).dump();
  for (int i = 0; i < kHeldFiles; ++i) {
    SCOPED_TRACE(piece_name(i));
    EXPECT_TRUE(testing::remote_exists(zone + "/Lot/" + piece_name(i)));
  }

  // Disconnecting returns to pairing.
  ASSERT_TRUE(wait_for_button("Déconnecter")) << diagnostics();
  click("Déconnecter");
  EXPECT_TRUE(wait_for_button("Connecter cet ordinateur")) << diagnostics();
  EXPECT_EQ(testing::call("get_session", json::object())["connected"], false);
}

}  // namespace
}  // namespace ombrix
