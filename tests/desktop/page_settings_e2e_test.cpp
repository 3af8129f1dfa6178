// "Réglages" end to end in the real engine: WebKitWebDriver drives `ombrix --automation` against
// the development vault, as a person would. From the dashboard the panel opens; a limit typed out
// of bounds is refused in French and nothing is saved; a download limit, a folder left out (its
// level read from the drive when opened) and start at login are saved, and settings.json, the
// commands' answers, the session's autostart entry and the folder's local copy show it.
// Screenshots go to screenshots/e2e/ in the build tree.
#include <gtest/gtest.h>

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

constexpr const char* kSaved =
    "return document.querySelector('.confirm')?.textContent === 'Réglages enregistrés.';";

class PageSettingsEndToEnd : public testing::DashboardFixture {
 protected:
  void SetUp() override {
    DashboardFixture::SetUp();
    if (HasFatalFailure()) return;
    testing::put_remote_file(zone_ + "/Vidéos/Vacances/plage.txt", "la plage");
    testing::put_remote_file(zone_ + "/Papiers/impots.txt", "impôts");
    open_dashboard();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testing::wait_until(
        [&] { return fs::exists(folder_ / "Vidéos/Vacances/plage.txt"); }, kScreenWait))
        << diagnostics();
  }

  std::string element(const std::string& css) {
    auto found = session_->find(css);
    EXPECT_TRUE(found) << css << ": " << found.error().message();
    return found ? *found : std::string();
  }

  void click_on(const std::string& css) {
    auto clicked = session_->click(element(css));
    ASSERT_TRUE(clicked) << css << ": " << clicked.error().message();
  }

  // Replaces what a field holds with `text`, from the keyboard (End, then one Backspace per
  // character), so that the page sees every change as typed.
  void type_into(const std::string& css, const std::string& text) {
    const std::string field = element(css);
    const json held = run("return document.querySelector(arguments[0]).value;", json::array({css}));
    std::string keys = "\uE010";
    for (std::size_t i = 0; i < (held.is_string() ? held.get<std::string>().size() : 0); ++i)
      keys += "\uE003";
    auto typed = session_->send_keys(field, keys + text);
    ASSERT_TRUE(typed) << typed.error().message();
    EXPECT_EQ(run("return document.querySelector(arguments[0]).value;", json::array({css})), text);
  }
};

TEST_F(PageSettingsEndToEnd, ALimitAndAFolderLeftOutAreSaved) {
  const std::string videos = zone_ + "/Vidéos";
  const std::string videos_box = "input[data-path=\"" + videos + "\"]";
  ASSERT_TRUE(wait_for_button("Réglages")) << diagnostics();
  click("Réglages");
  ASSERT_TRUE(wait_for("return document.querySelector('h1.title')?.textContent === 'Réglages';"))
      << diagnostics();
  // The zone's first level, read from the drive: both folders, ticked.
  ASSERT_TRUE(wait_for("return document.querySelectorAll('.tree-level input').length === 2;"))
      << diagnostics();
  EXPECT_EQ(run("return [...document.querySelectorAll('.tree-level .tree-name')]"
                ".map((e) => e.textContent);"),
            json::array({"Papiers", "Vidéos"}));
  EXPECT_EQ(run("return document.querySelector(arguments[0]).checked;", json::array({videos_box})),
            true);
  EXPECT_EQ(run("return document.querySelector('input[name=transferConcurrency]').value;"), "4");
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return shot_while(
            "return document.querySelectorAll('.tree-level input').length === 2 && "
            "document.querySelector('h1.title')?.getBoundingClientRect().top >= 0;",
            "20-settings");
      },
      kScreenWait));

  // Out of bounds: the French message under the field, and nothing saved.
  type_into("input[name=maxUploadKiBps]", "0");
  click("Enregistrer");
  ASSERT_TRUE(
      wait_for("return document.querySelector('.field-error')?.textContent.startsWith("
               "\"La limite d'envoi doit être un nombre entier\");"))
      << diagnostics();
  EXPECT_EQ(testing::call("get_sync_options", json::object())["maxUploadKiBps"], nullptr);

  // A download limit, the upload limit back to none, a folder left out, start at login.
  type_into("input[name=maxUploadKiBps]", "");
  type_into("input[name=maxDownloadKiBps]", "2048");
  click_on("button[aria-label=\"Déplier Vidéos\"]");
  ASSERT_TRUE(wait_for("return document.querySelector(arguments[0]) !== null;",
                       json::array({"input[data-path=\"" + videos + "/Vacances\"]"})))
      << diagnostics();
  click_on(videos_box);
  EXPECT_TRUE(wait_for("return document.querySelector(arguments[0]).disabled;",
                       json::array({"input[data-path=\"" + videos + "/Vacances\"]"})));
  click_on("input[name=autostart]");
  click("Enregistrer");
  ASSERT_TRUE(wait_for(kSaved, json::array(), std::chrono::seconds(60))) << diagnostics();
  EXPECT_EQ(run("return document.querySelector('.field-error');"), nullptr);
  EXPECT_TRUE(
      testing::wait_until([&] { return shot_while(kSaved, "21-settings-saved"); }, kScreenWait));

  // The commands' answers and settings.json say the same.
  const json options = testing::call("get_sync_options", json::object());
  EXPECT_EQ(options["maxDownloadKiBps"], 2048) << options.dump();
  EXPECT_EQ(options["maxUploadKiBps"], nullptr) << options.dump();
  EXPECT_EQ(testing::call("list_excluded_folders", json::object()), json::array({videos}));
  EXPECT_EQ(testing::call("get_autostart", json::object()), (json{{"enabled", true}}));
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  const json saved = json::parse(
      testing::read_file(config / "com.ombrix.desktop" / "settings.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["maxDownloadKiBps"], 2048);
  EXPECT_EQ(saved["maxUploadKiBps"], nullptr);
  EXPECT_EQ(saved["excludedFolders"], json::array({videos}));
  // The session's entry starts this very program.
  const std::string entry = testing::read_file(config / "autostart" / "com.ombrix.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + fs::canonical(testing::ombrix_executable()).string() + "\"\n"),
            std::string::npos)
      << entry;

  // The folder left out keeps its local copy; the next pass leaves it alone, and the rest syncs.
  testing::write_file(folder_ / "Papiers" / "nouveau.txt", "nouveau");
  click("Retour au tableau de bord");
  ASSERT_TRUE(wait_for_button("Synchroniser maintenant")) << diagnostics();
  click("Synchroniser maintenant");
  ASSERT_TRUE(
      testing::wait_until([&] { return testing::remote_exists(zone_ + "/Papiers/nouveau.txt"); },
                          std::chrono::seconds(60)))
      << diagnostics();
  EXPECT_EQ(testing::read_file(folder_ / "Vidéos/Vacances/plage.txt"), "la plage");
  EXPECT_TRUE(testing::remote_exists(zone_ + "/Vidéos/Vacances/plage.txt"));

  // Opened again, the panel shows what was saved.
  click("Réglages");
  ASSERT_TRUE(
      wait_for("return document.querySelector('input[name=maxDownloadKiBps]')?.value "
               "=== '2048' && document.querySelector(arguments[0])?.checked === false;",
               json::array({videos_box})))
      << diagnostics();
}

}  // namespace
}  // namespace ombrix
