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
    // Screenshots are not cleared here: the end-to-end suites run side by side and share the
    // folder, each name belongs to one test, and each run writes its own over the last one's.
    relay_ = drive_relay();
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
  // The row of actions at the window's first width (1180 pixels): one line, while syncing too;
  // the header keeps its title on one line beside the badge and its controls.
  EXPECT_EQ(run("return window.innerWidth;"), 1180);
  EXPECT_EQ(header_problem(), "") << "syncing";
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
  EXPECT_EQ(header_problem(), "") << "idle";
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

// The credential the folder's owner marker holds.
std::string marker_credential(const fs::path& folder) {
  const json marker = json::parse(testing::read_file(folder / ".ombrix-owner"), nullptr, false);
  return marker.is_object() ? marker.value("credential", "") : "";
}

constexpr const char* kTitle = "return document.querySelector('h1.title')?.textContent;";
constexpr const char* kDashboard =
    "return document.querySelector('h1.title')?.textContent === 'Coffre synchronisé';";

// The person's own setup: paired, set up on `folder`, the first pass through.
class Recovery : public PageEndToEnd {
 protected:
  void set_up(const fs::path& folder) {
    testing::call("set_hosts", {{"webdavUrl", vault_->webdav_url}, {"appUrl", vault_->app_url}});
    start_session();
    ASSERT_NE(session_, nullptr);
    pair_and_set_up(folder, /*screenshots=*/false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        testing::wait_until([&] { return badge() == "badge ok"; }, std::chrono::seconds(60)))
        << diagnostics();
  }
};

// The token of this computer is revoked on the web application: the next pass is refused, the
// dashboard offers "Reconnecter", which pairs again in the browser and keeps the folder; the
// marker follows the new token and the mirror goes on.
TEST_F(Recovery, RevokedTokenThenReconnectKeepsTheFolder) {
  const fs::path folder = fs::path(std::getenv("HOME")) / "Coffre révoqué";
  set_up(folder);
  if (HasFatalFailure()) return;
  const std::string before = marker_credential(folder);
  ASSERT_FALSE(before.empty());

  std::string current;
  for (const auto& device : testing::call("list_devices", json::object()))
    if (device.value("current", false)) current = device.value("id", "");
  ASSERT_FALSE(current.empty());
  testing::call("revoke_device", {{"id", current}});

  click("Synchroniser maintenant");
  ASSERT_TRUE(wait_for_button("Reconnecter")) << diagnostics();
  EXPECT_EQ(badge(), "badge bad");
  EXPECT_TRUE(
      shot_while("return [...document.querySelectorAll('button')].some((b) => "
                 "b.textContent === 'Reconnecter');",
                 "10-token-refused"));
  EXPECT_EQ(header_problem(), "") << "token refused";

  click("Reconnecter");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return badge() == "badge ok" &&
               run("return [...document.querySelectorAll('button')].some((b) => "
                   "b.textContent === 'Reconnecter');") == false;
      },
      std::chrono::seconds(60)))
      << diagnostics();
  EXPECT_EQ(run(kTitle), "Coffre synchronisé");
  const json session = testing::call("get_session", json::object());
  EXPECT_EQ(session["syncRoot"], folder.string());
  EXPECT_EQ(session["syncZone"], vault_->writable_zone);
  EXPECT_EQ(opened().size(), 2u) << "the browser was opened a second time";
  const std::string after = marker_credential(folder);
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before) << "the marker follows the new token";
  // A file saved now goes up: the mirror works with the new token.
  testing::write_file(folder / "Après reconnexion.txt", "encore là");
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::remote_exists(vault_->writable_zone + "/Après reconnexion.txt"); },
      std::chrono::seconds(60)))
      << diagnostics();
  EXPECT_TRUE(
      testing::wait_until([&] { return shot_while(kDashboard, "11-reconnected"); }, kScreenWait));
}

// "Déconnecter", then "Connecter cet ordinateur" again with the same account: the dashboard comes
// back on the same folder, whose marker now names the new token, without refusing it as another
// account's.
TEST_F(Recovery, SameAccountPairedAgainKeepsTheFolder) {
  const fs::path folder = fs::path(std::getenv("HOME")) / "Coffre repris";
  set_up(folder);
  if (HasFatalFailure()) return;
  const std::string before = marker_credential(folder);

  click("Déconnecter");
  ASSERT_TRUE(wait_for_button("Connecter cet ordinateur")) << diagnostics();
  click("Connecter cet ordinateur");
  ASSERT_TRUE(wait_for(kDashboard)) << diagnostics();
  ASSERT_TRUE(testing::wait_until([&] { return badge() == "badge ok"; }, std::chrono::seconds(60)))
      << diagnostics();
  const json session = testing::call("get_session", json::object());
  EXPECT_EQ(session["syncRoot"], folder.string());
  EXPECT_NE(marker_credential(folder), before);
  EXPECT_EQ(run("return document.body.innerText.includes('un autre compte');"), false);

  // Choosing the same folder again is accepted too.
  portal_->answer_folder(folder.string());
  click("Changer de dossier…");
  EXPECT_TRUE(
      testing::wait_until([&] { return portal_->folder_requests().size() == 2; }, kScreenWait));
  EXPECT_TRUE(
      wait_for("return !document.querySelector('.error') && "
               "!document.body.innerText.includes('un autre compte');"))
      << diagnostics();
  EXPECT_TRUE(
      testing::wait_until([&] { return shot_while(kDashboard, "12-same-account"); }, kScreenWait));
}

// "Refuser" on the device page ends the wait at once with its own message; an attempt left open
// in the browser is given up with "Annuler", and the button is usable again at once.
TEST_F(Recovery, RefusedOrAbandonedPairing) {
  testing::call("set_hosts", {{"webdavUrl", vault_->webdav_url}, {"appUrl", vault_->app_url}});
  start_session();
  ASSERT_NE(session_, nullptr);
  ASSERT_TRUE(wait_for_button("Connecter cet ordinateur")) << diagnostics();

  testing::write_file(browser_answer(), "deny");
  click("Connecter cet ordinateur");
  const std::string refused =
      "return document.querySelector('.error')?.textContent === arguments[0];";
  const json sentence =
      json::array({"Connexion refusée dans le navigateur : cet ordinateur n'a pas été autorisé."});
  ASSERT_TRUE(wait_for(refused, sentence)) << diagnostics();
  EXPECT_TRUE(wait_for_button("Connecter cet ordinateur"));
  EXPECT_TRUE(shot_while(refused, "13-pairing-refused", sentence));

  testing::write_file(browser_answer(), "wait");
  click("Connecter cet ordinateur");
  ASSERT_TRUE(wait_for_button("Annuler")) << diagnostics();
  EXPECT_TRUE(
      shot_while("return [...document.querySelectorAll('button')].some((b) => "
                 "b.textContent === 'Annuler');",
                 "14-pairing-waiting"));
  click("Annuler");
  EXPECT_TRUE(wait_for_button("Connecter cet ordinateur")) << diagnostics();
  EXPECT_EQ(run("return document.querySelector('.error') === null;"), true);
  EXPECT_EQ(testing::call("get_session", json::object())["connected"], false);
}

// A mass deletion is held; the box names the paths; "Appliquer la suppression" takes the box away
// at once and the deletions reach the drive.
TEST_F(Recovery, HeldDeletionsApplied) {
  const std::string zone = vault_->writable_zone;
  for (int i = 0; i < kHeldFiles; ++i)
    testing::put_remote_file(zone + "/Lot appliqué/" + piece_name(i), piece_bytes(i));
  const fs::path folder = fs::path(std::getenv("HOME")) / "Coffre appliqué";
  set_up(folder);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testing::wait_until(
      [&] { return fs::exists(folder / "Lot appliqué" / piece_name(kHeldFiles - 1)); },
      std::chrono::seconds(60)));
  // Everything in the folder goes: the drive would be emptied, so the deletions are held.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != ".ombrix-owner") fs::remove_all(entry.path());
  ASSERT_TRUE(wait_for("return !!document.querySelector('section.held');", json::array(),
                       std::chrono::seconds(60)))
      << diagnostics();
  const json held = testing::call("list_held_deletions", json::object());
  ASSERT_EQ(held.size(), 1u) << held.dump();
  const int count = held[0]["count"].get<int>();
  ASSERT_GT(count, 20);
  const std::string listed =
      "const h = document.querySelector('section.held');"
      "return !!h && h.querySelectorAll('.held-paths li').length === 21 &&"
      "  h.textContent.includes('et ' + arguments[0] + ' autres');";
  const json others = json::array({std::to_string(count - 20)});
  ASSERT_TRUE(wait_for(listed, others)) << run(kHeldText).dump();
  EXPECT_TRUE(testing::wait_until([&] { return shot_while(listed, "15-held-paths", others); },
                                  kScreenWait));
  click("Appliquer la suppression");
  EXPECT_TRUE(wait_for("return document.querySelector('section.held') === null;"))
      << run(kHeldText).dump();
  EXPECT_TRUE(testing::wait_until(
      [&] { return !testing::remote_exists(zone + "/Lot appliqué/" + piece_name(0)); },
      std::chrono::seconds(60)))
      << diagnostics();
  EXPECT_TRUE(testing::wait_until([&] { return badge() == "badge ok"; }, std::chrono::seconds(60)));
  EXPECT_TRUE(
      testing::wait_until([&] { return shot_while(kDashboard, "16-held-applied"); }, kScreenWait));
}

}  // namespace
}  // namespace ombrix
