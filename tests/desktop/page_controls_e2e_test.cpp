// The dashboard's own controls end to end in the real engine: WebKitWebDriver drives
// `ombrix --automation` against the development vault as a person would. "Suspendre" holds a
// local change back until "Reprendre", a timed pause says until when, a folder left out is marked
// "non synchronisé", and each answer of the conflicts panel changes the folder as it says (the
// version set aside in the desktop's trash) and reaches the drive with the next pass. Screenshots
// go to screenshots/e2e/ in the build tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/dashboard_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kScreenWait;

constexpr auto kPassWait = std::chrono::seconds(60);

constexpr const char* kPausedText =
    "return document.querySelector('.paused-text')?.textContent ?? '';";
// The folders left out as [path, note].
constexpr const char* kExcluded =
    "return [...document.querySelectorAll('.excluded-folder')].map((l) => ["
    "  l.querySelector('.excluded-path').textContent,"
    "  l.querySelector('.excluded-note').textContent]);";
constexpr const char* kConflictsTitle =
    "return document.querySelector('.conflicts-title')?.textContent ?? '';";
// The conflicts listed as [original path, copy name].
constexpr const char* kConflicts =
    "return [...document.querySelectorAll('.conflict-item')].map((i) => ["
    "  i.querySelector('.conflict-original-path').textContent,"
    "  i.querySelector('.conflict-name').textContent]);";

// A conflict copy's name as the engine forms it, for a copy made on "Portable".
std::string copy_name(const std::string& stem, const std::string& extension) {
  return stem + " (conflit Portable 2026-12-14 18h42)" + extension;
}

// The file of the desktop's trash holding these bytes, if one does.
bool trash_holds(const std::string& bytes) {
  const fs::path files = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files";
  std::error_code error;
  if (!fs::is_directory(files, error)) return false;
  for (const auto& entry : fs::directory_iterator(files))
    if (entry.is_regular_file() && testing::read_file(entry.path()) == bytes) return true;
  return false;
}

class PageControlsEndToEnd : public testing::DashboardFixture {
 protected:
  void SetUp() override {
    DashboardFixture::SetUp();
    if (HasFatalFailure()) return;
    open_dashboard();
  }

  // Clicks, as the user would, the button with this label in the conflict of this original.
  void click_in_conflict(const std::string& original, const std::string& label) {
    const json marked = run(
        "for (const e of document.querySelectorAll('[data-e2e]')) e.removeAttribute('data-e2e');"
        "const item = [...document.querySelectorAll('.conflict-item')].find("
        "  (i) => i.querySelector('.conflict-original-path').textContent === arguments[0]);"
        "const b = item && [...item.querySelectorAll('button')].find("
        "  (e) => e.textContent.trim() === arguments[1] && !e.disabled);"
        "if (!b) return false; b.setAttribute('data-e2e', 'target'); return true;",
        json::array({original, label}));
    ASSERT_EQ(marked, true) << label << " in " << original << ": " << run(kConflicts).dump()
                            << diagnostics();
    click_selector("[data-e2e=target]");
  }

  // "Suspendre", then one of its durations; with `shot`, a screenshot of the choices first.
  void pause_for(const std::string& choice, const std::string& shot = {}) {
    ASSERT_TRUE(wait_for_button("Suspendre")) << diagnostics();
    click("Suspendre");
    ASSERT_TRUE(wait_for_button(choice)) << diagnostics();
    if (!shot.empty()) {
      const std::string open =
          "return [...document.querySelectorAll('.pause-choices button')]"
          "  .map((b) => b.textContent).join('|') === "
          "\"30 min|2 h|jusqu'à demain|jusqu'à reprise\";";
      EXPECT_TRUE(testing::wait_until([&] { return shot_while(open, shot); }, kScreenWait))
          << diagnostics();
    }
    click(choice);
  }
};

TEST_F(PageControlsEndToEnd, PauseHoldsChangesBackUntilResumed) {
  // A folder of the drive, mirrored, then left out: it stays here, marked on the dashboard.
  const std::string videos = zone_ + "/Vidéos de famille";
  testing::put_remote_file(videos + "/film.txt", "un film");
  click("Synchroniser maintenant");
  ASSERT_TRUE(testing::wait_until(
      [&] { return fs::exists(folder_ / "Vidéos de famille" / "film.txt"); }, kPassWait))
      << diagnostics();
  testing::call("set_excluded_folders", {{"paths", json::array({videos})}});
  ASSERT_TRUE(wait_for("return document.querySelectorAll('.excluded-folder').length === 1;",
                       json::array(), kPassWait))
      << diagnostics();
  EXPECT_EQ(run(kExcluded), json::array({json::array({videos, "non synchronisé"})}));

  // Paused until resumed: the badge and the line say so, and a change made now stays here.
  pause_for("jusqu'à reprise", "40-pause-choices");
  ASSERT_TRUE(wait_for("return document.querySelector('.badge')?.className === 'badge paused';"))
      << diagnostics();
  EXPECT_EQ(text(kPausedText), "Synchronisation en pause jusqu'à ce que vous la repreniez");
  EXPECT_TRUE(wait_for_button("Reprendre"));
  EXPECT_EQ(run("return [...document.querySelectorAll('button')].find("
                "  (b) => b.textContent === 'Synchroniser maintenant').disabled;"),
            true);
  testing::write_file(folder_ / "Pendant la pause.txt", "écrit pendant la pause");
  // A pass asked for from the command line is refused while paused: nothing went up.
  const auto refused = testing::run_process({testing::ombrix_executable(), "call", "sync_now"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("Synchronisation en pause"), std::string::npos) << refused.err;
  EXPECT_FALSE(testing::remote_exists(zone_ + "/Pendant la pause.txt"));
  const std::string paused_shown =
      "return document.querySelector('.badge')?.className === 'badge paused' && "
      "document.querySelectorAll('.excluded-folder').length === 1 && "
      "!!document.querySelector('.paused-line');";
  EXPECT_TRUE(
      testing::wait_until([&] { return shot_while(paused_shown, "41-paused"); }, kScreenWait));
  EXPECT_EQ(header_problem(), "") << "paused";

  // "Reprendre": the change goes up, the pause's line goes.
  click("Reprendre");
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::remote_exists(zone_ + "/Pendant la pause.txt"); }, kPassWait))
      << diagnostics();
  EXPECT_EQ(testing::read_remote_file(zone_ + "/Pendant la pause.txt"), "écrit pendant la pause");
  ASSERT_TRUE(testing::wait_until([&] { return badge() == "badge ok"; }, kPassWait))
      << diagnostics();
  EXPECT_EQ(run("return document.querySelector('.paused-line') === null;"), true);
  // The folder left out is still here, and still not synchronised.
  EXPECT_TRUE(fs::exists(folder_ / "Vidéos de famille" / "film.txt"));
  EXPECT_EQ(run(kExcluded), json::array({json::array({videos, "non synchronisé"})}));

  // "2 h": the line says until when, the instance ends the pause two hours from now.
  const auto asked = std::chrono::system_clock::now();
  pause_for("2 h");
  ASSERT_TRUE(wait_for("return document.querySelector('.badge')?.className === 'badge paused';"))
      << diagnostics();
  const json status = testing::call("get_sync_status", json::object());
  ASSERT_TRUE(status["paused"].is_object()) << status.dump();
  const auto until = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(status["paused"]["until"].get<std::int64_t>()));
  EXPECT_GE(until - asked, std::chrono::minutes(119));
  EXPECT_LE(until - asked, std::chrono::minutes(121));
  EXPECT_EQ(text(kPausedText).rfind("Synchronisation en pause jusqu'à", 0), 0u)
      << text(kPausedText);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return shot_while(
            "return (document.querySelector('.paused-text')?.textContent ?? '')"
            ".startsWith(\"Synchronisation en pause jusqu'à\") && "
            "!document.querySelector('.paused-text').textContent.includes('repreniez');",
            "42-paused-2h");
      },
      kScreenWait));
  click("Reprendre");
  ASSERT_TRUE(testing::wait_until([&] { return badge() == "badge ok"; }, kPassWait))
      << diagnostics();
  EXPECT_TRUE(testing::call("get_sync_status", json::object())["paused"].is_null());
}

TEST_F(PageControlsEndToEnd, EachConflictAnswerReachesTheFolderAndTheDrive) {
  const fs::path dir = folder_ / "Conflits";
  const std::string drive = zone_ + "/Conflits";
  const std::string letter = copy_name("Lettre", ".txt");
  const std::string recipe = copy_name("Recette", ".txt");
  const std::string budget = copy_name("Budget", ".csv");
  testing::write_file(dir / "Lettre.txt", "lettre du coffre");
  testing::write_file(dir / letter, "lettre du portable");
  testing::write_file(dir / "Recette.txt", "recette du coffre");
  testing::write_file(dir / recipe, "recette du portable");
  testing::write_file(dir / "Budget.csv", "budget du coffre");
  testing::write_file(dir / budget, "budget du portable");

  // The copies go up like any file, and the panel lists each beside its original.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return testing::remote_exists(drive + "/" + letter) &&
               testing::remote_exists(drive + "/" + recipe) &&
               testing::remote_exists(drive + "/" + budget);
      },
      kPassWait))
      << diagnostics();
  ASSERT_TRUE(wait_for("return document.querySelectorAll('.conflict-item').length === 3;",
                       json::array(), kPassWait))
      << diagnostics();
  EXPECT_EQ(text(kConflictsTitle), "3 conflits à régler");
  EXPECT_EQ(run(kConflicts), json::array({json::array({drive + "/Budget.csv", budget}),
                                          json::array({drive + "/Lettre.txt", letter}),
                                          json::array({drive + "/Recette.txt", recipe})}));
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return shot_while("return document.querySelectorAll('.conflict-item').length === 3;",
                          "43-conflicts");
      },
      kScreenWait));

  // "Garder cette version": the copy takes the original's name; the original goes to the trash.
  click_in_conflict(drive + "/Lettre.txt", "Garder cette version");
  ASSERT_TRUE(testing::wait_until([&] { return !fs::exists(dir / letter); }, kScreenWait))
      << diagnostics();
  EXPECT_EQ(testing::read_file(dir / "Lettre.txt"), "lettre du portable");
  EXPECT_TRUE(trash_holds("lettre du coffre"));
  ASSERT_TRUE(wait_for("return document.querySelectorAll('.conflict-item').length === 2;"))
      << diagnostics();

  // "Garder l'original": the copy goes to the trash.
  click_in_conflict(drive + "/Recette.txt", "Garder l'original");
  ASSERT_TRUE(testing::wait_until([&] { return !fs::exists(dir / recipe); }, kScreenWait))
      << diagnostics();
  EXPECT_EQ(testing::read_file(dir / "Recette.txt"), "recette du coffre");
  EXPECT_TRUE(trash_holds("recette du portable"));
  ASSERT_TRUE(wait_for("return document.querySelectorAll('.conflict-item').length === 1;"))
      << diagnostics();

  // "Garder les deux": a name is asked, offered from the original's; the copy takes it.
  click_in_conflict(drive + "/Budget.csv", "Garder les deux");
  const std::string kept = "Budget (version Portable).csv";
  const std::string naming =
      "return document.querySelector('.conflict-input')?.value === arguments[0] && "
      "document.activeElement === document.querySelector('.conflict-input');";
  ASSERT_TRUE(wait_for(naming, json::array({kept}))) << diagnostics();
  EXPECT_TRUE(testing::wait_until(
      [&] { return shot_while(naming, "44-conflict-keep-both", json::array({kept})); },
      kScreenWait));
  click_in_conflict(drive + "/Budget.csv", "Garder les deux");
  ASSERT_TRUE(testing::wait_until([&] { return !fs::exists(dir / budget); }, kScreenWait))
      << diagnostics();
  EXPECT_EQ(testing::read_file(dir / kept), "budget du portable");
  EXPECT_EQ(testing::read_file(dir / "Budget.csv"), "budget du coffre");
  ASSERT_TRUE(wait_for("return document.querySelector('.conflicts') === null;")) << diagnostics();

  // The next pass carries the three answers to the drive.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return !testing::remote_exists(drive + "/" + letter) &&
               !testing::remote_exists(drive + "/" + recipe) &&
               !testing::remote_exists(drive + "/" + budget) &&
               testing::remote_exists(drive + "/" + kept);
      },
      kPassWait))
      << diagnostics();
  EXPECT_EQ(testing::read_remote_file(drive + "/Lettre.txt"), "lettre du portable");
  EXPECT_EQ(testing::read_remote_file(drive + "/Recette.txt"), "recette du coffre");
  EXPECT_EQ(testing::read_remote_file(drive + "/Budget.csv"), "budget du coffre");
  EXPECT_EQ(testing::read_remote_file(drive + "/" + kept), "budget du portable");
  ASSERT_TRUE(testing::wait_until([&] { return badge() == "badge ok"; }, kPassWait))
      << diagnostics();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return shot_while(
            "return document.querySelector('.conflicts') === null && "
            "document.querySelector('.badge')?.className === 'badge ok';",
            "45-conflicts-resolved");
      },
      kScreenWait));
}

}  // namespace
}  // namespace ombrix
