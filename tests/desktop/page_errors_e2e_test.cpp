// The dashboard when things go wrong, end to end in the real engine: WebKitWebDriver drives
// `ombrix --automation` against the development vault (through a relay in front of its drive that
// can cut the network), as a person would. A file the drive refuses among good ones leaves the
// mirror up to date with that file listed; a network cut shows one readable sentence with the
// library's words under "Détails", then clears when the network comes back. Screenshots go to
// screenshots/e2e/ in the build tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/dashboard_fixture.hpp"
#include "support/gated_relay.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kScreenWait;

constexpr const char* kBadgeText = "return document.querySelector('.badge')?.textContent ?? '';";
// The failed items as [path, reason].
constexpr const char* kFailedItems =
    "return [...document.querySelectorAll('.failed-item')].map((l) => ["
    "  l.querySelector('.failed-path').textContent, "
    "l.querySelector('.failed-reason').textContent]);";
// The activity lines as [tag text, tag class, name].
constexpr const char* kActivity =
    "return [...document.querySelectorAll('.activity-line')].map((l) => ["
    "  l.querySelector('.tag').textContent, l.querySelector('.tag').className,"
    "  l.querySelector('.activity-name').textContent]);";
// The "Dernière passe" value.
constexpr const char* kLastPass =
    "const row = [...document.querySelectorAll('.row')].find("
    "  (r) => r.querySelector('dt').textContent === 'Dernière passe');"
    "return row ? row.querySelector('dd').textContent : null;";

constexpr const char* kLastSync =
    "const row = [...document.querySelectorAll('.row')].find("
    "  (r) => r.querySelector('dt').textContent === 'Dernière synchronisation');"
    "return row ? row.querySelector('dd').textContent : '';";

class PageErrorsEndToEnd : public testing::DashboardFixture {
 protected:
  void SetUp() override {
    DashboardFixture::SetUp();
    if (HasFatalFailure()) return;
    relay_ = drive_relay();
    ASSERT_NE(relay_->port(), 0);
    open_dashboard("http://127.0.0.1:" + std::to_string(relay_->port()));
  }

  void TearDown() override {
    if (relay_) relay_->cut(false);
    DashboardFixture::TearDown();
    if (relay_) relay_->release();
  }

  std::unique_ptr<testing::GatedRelay> relay_;
};

TEST_F(PageErrorsEndToEnd, AFailingFileAmongGoodOnes) {
  const std::string zone = vault_->writable_zone;
  const std::string refused = std::string(testing::kTooLargePrefix) + "Film.mkv";
  testing::write_file(folder_ / "Lettre.txt", "lettre");
  testing::write_file(folder_ / refused, "un film bien trop gros");
  testing::write_file(folder_ / "Recette.txt", "recette");

  // The good files go up; the pass is up to date but for the one file, in the warning colour.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return badge() == "badge partial" && text(kBadgeText) == "À jour — 1 fichier en échec";
      },
      std::chrono::seconds(60)))
      << text(kBadgeText) << diagnostics();
  EXPECT_EQ(testing::read_remote_file(zone + "/Lettre.txt"), "lettre");
  EXPECT_EQ(testing::read_remote_file(zone + "/Recette.txt"), "recette");
  EXPECT_FALSE(testing::remote_exists(zone + "/" + refused));
  EXPECT_EQ(run(kFailedItems),
            json::array({json::array(
                {zone + "/" + refused, "Fichier trop volumineux pour le coffre (413)."})}));
  // The last synchronisation moved: it is no longer "jamais".
  EXPECT_NE(text(kLastSync), "jamais");
  EXPECT_FALSE(text(kLastSync).empty());
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const auto& line : run(kActivity))
          if (line[2] == refused && line[1] == "tag failed") return true;
        return false;
      },
      kScreenWait))
      << run(kActivity).dump();
  // The detail says which request got which answer.
  click_selector(".failed-item summary");
  EXPECT_TRUE(wait_for("return document.querySelector('.failed-item details').open;"));
  const std::string detail = text("return document.querySelector('.failed-item pre').textContent;");
  EXPECT_NE(detail.find("PUT "), std::string::npos) << detail;
  EXPECT_NE(detail.find("413"), std::string::npos) << detail;

  // "Réessayer" tries it again now: still refused, still listed.
  const std::string tries_before =
      text("return document.querySelector('.failed-item time').getAttribute('datetime');");
  click_selector(".failed-actions .ghost");
  EXPECT_TRUE(
      wait_for("return document.querySelector('.failed-item time')?.getAttribute('datetime') !== "
               "arguments[0] && document.querySelector('.badge').className === 'badge partial';",
               json::array({tries_before}), std::chrono::seconds(60)))
      << diagnostics();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return shot_while(
            "return document.querySelector('.badge')?.className === 'badge partial' "
            "&& document.querySelectorAll('.failed-item').length === 1 "
            "&& document.querySelector('.actions .cta')?.textContent === "
            "'Synchroniser maintenant' "
            "&& document.querySelector('.actions .cta').getBoundingClientRect().width > 100;",
            "17-failed-file");
      },
      kScreenWait));
  EXPECT_EQ(header_problem(), "") << "a file failed";

  // Renamed to a name the drive takes, it goes up and the warning goes.
  fs::rename(folder_ / refused, folder_ / "Film.mkv");
  ASSERT_TRUE(testing::wait_until([&] { return badge() == "badge ok"; }, std::chrono::seconds(60)))
      << text(kBadgeText) << diagnostics();
  EXPECT_EQ(run(kFailedItems), json::array());
  EXPECT_EQ(testing::read_remote_file(zone + "/Film.mkv"), "un film bien trop gros");
}

TEST_F(PageErrorsEndToEnd, NetworkDownThenBack) {
  relay_->cut(true);
  ASSERT_TRUE(wait_for_button("Synchroniser maintenant"));
  click("Synchroniser maintenant");
  const std::string sentence =
      "Le coffre est injoignable : vérifiez la connexion. Nouvel essai dans 60 s.";
  ASSERT_TRUE(
      testing::wait_until([&] { return badge() == "badge bad" && text(kLastPass) == sentence; },
                          std::chrono::seconds(60)))
      << text(kLastPass) << diagnostics();
  // Told once, by the status: no error line under the buttons as well.
  ASSERT_TRUE(wait_for_button("Synchroniser maintenant"));
  EXPECT_EQ(run("return document.querySelector('[role=alert]') === null;"), true);
  // The library's words are under "Détails", selectable.
  click_selector("details.details summary");
  EXPECT_TRUE(wait_for("return document.querySelector('details.details').open;"));
  const std::string detail = text("return document.querySelector('pre.detail-text').textContent;");
  EXPECT_FALSE(detail.empty());
  EXPECT_NE(detail.find("PROPFIND "), std::string::npos) << detail;
  EXPECT_EQ(text("return getComputedStyle(document.querySelector('pre.detail-text'))"
                 ".webkitUserSelect || getComputedStyle(document.querySelector("
                 "'pre.detail-text')).userSelect;"),
            "text");
  // The whole sentence shows: the row wraps instead of cutting it.
  EXPECT_EQ(run("const dd = [...document.querySelectorAll('.row.wrap dd')][0];"
                "return dd.scrollWidth <= dd.clientWidth;"),
            true);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return shot_while(
            "return document.querySelector('.badge')?.className === 'badge bad' && "
            "document.querySelector('details.details').open;",
            "18-network-down");
      },
      kScreenWait));
  EXPECT_EQ(header_problem(), "") << "network down";

  // The network comes back: the next pass clears the error.
  relay_->cut(false);
  click("Synchroniser maintenant");
  ASSERT_TRUE(testing::wait_until([&] { return badge() == "badge ok"; }, std::chrono::seconds(60)))
      << text(kLastPass) << diagnostics();
  EXPECT_EQ(run("return document.querySelector('details.details') === null;"), true);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return shot_while("return document.querySelector('.badge')?.className === 'badge ok';",
                          "19-network-back");
      },
      kScreenWait));
}

}  // namespace
}  // namespace ombrix
