// The page end to end in the real engine: WebKitWebDriver starts `ombrix --automation` on the
// virtual screen and drives its window as the user would, against the development vault, from a
// fresh configuration folder. The test plays the rest of the desktop: the portal answers the
// folder dialog, the desktop's handler for web addresses is a browser that approves this computer
// on the vault's device page, and a relay in front of the drive holds a pass while its screen is
// taken. A screenshot of each screen is saved under the build tree (screenshots/e2e/; the loading
// card's is real_page_test's, since here the shell answers before one can be taken) for review;
// the test prints the folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/fake_portal.hpp"
#include "support/gated_relay.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "support/webdriver.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::WebDriverServer;
using testing::WebDriverSession;

constexpr auto kScreenWait = std::chrono::seconds(30);
// With Bienvenue.txt, deleting them all here is beyond the guard's 20 files and 50 %.
constexpr int kHeldFiles = 24;

// Scripts run in the page (as function bodies).
constexpr const char* kBadge =
    "const b = document.querySelector('.badge'); return b ? b.className : '';";
constexpr const char* kBodyText = "return document.body ? document.body.innerText : '';";
// Whether the button with this label (arguments[0]) is there and can be clicked.
constexpr const char* kButtonEnabled =
    "const b = [...document.querySelectorAll('button')]"
    "  .find((e) => e.textContent.trim() === arguments[0]);"
    "return !!b && !b.disabled;";
// The activity lines as [tag text, tag class, name].
constexpr const char* kActivity =
    "return [...document.querySelectorAll('.activity-line')].map((l) => ["
    "  l.querySelector('.tag').textContent, l.querySelector('.tag').className,"
    "  l.querySelector('.activity-name').textContent]);";
constexpr const char* kHeldText =
    "const h = document.querySelector('section.held'); return h ? h.textContent : null;";

std::string piece_name(int i) { return "piece-" + std::to_string(100 + i) + ".txt"; }
std::string piece_bytes(int i) { return "pièce numéro " + std::to_string(i) + "\n"; }

class PageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("OMBRIX_TEST_ROOT");
    ASSERT_NE(root, nullptr) << "run inside tests/support/run_isolated";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside tests/support/run_desktop";
    root_ = root;
    shots_ = fs::path(OMBRIX_BINARY_DIR) / "screenshots" / "e2e";
    // This suite's screenshots of an earlier run go; 01-loading.png is real_page_test's.
    fs::create_directories(shots_);
    for (const auto& entry : fs::directory_iterator(shots_))
      if (entry.path().filename() != "01-loading.png") fs::remove(entry.path());
    std::cout << "Screenshots of this run: " << shots_.string() << std::endl;

    install_browser();
    portal_ = std::make_unique<testing::FakePortal>();
    ASSERT_TRUE(portal_->ready()) << "the portal's name is taken on this bus";
    vault_ = &testing::vault();
    const auto port_at = vault_->webdav_url.rfind(':');
    relay_ =
        std::make_unique<testing::GatedRelay>(std::stoi(vault_->webdav_url.substr(port_at + 1)));
    ASSERT_NE(relay_->port(), 0);
    driver_log_ = root_ + "/webdriver.log";
    // The program asks the portal (ours) for the folder dialog and for opening addresses.
    driver_ = std::make_unique<WebDriverServer>(
        driver_log_, std::map<std::string, std::string>{{"GTK_USE_PORTAL", "1"}});
    ASSERT_TRUE(driver_->ready()) << testing::read_file(driver_log_);
  }

  // The user's browser, the desktop's handler for web addresses: it notes each address it is
  // given and approves this computer on the vault's device page.
  void install_browser() {
    const fs::path browser = fs::path(root_) / "browser";
    testing::write_file(browser, "#!/bin/sh\necho \"$1\" >> " + browser_log() + "\nexec " +
                                     OMBRIX_SOURCE_DIR + "/tests/support/fake_browser \"$1\"\n");
    fs::permissions(browser, fs::perms::owner_all);
    const fs::path data = std::getenv("XDG_DATA_HOME");
    fs::create_directories(data / "applications");
    testing::write_file(
        data / "applications" / "test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Navigateur\nExec=" + browser.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    const fs::path config = std::getenv("XDG_CONFIG_HOME");
    fs::create_directories(config);
    testing::write_file(config / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                        "x-scheme-handler/https=test-browser.desktop\n");
  }

  std::string browser_log() const { return root_ + "/browser.log"; }

  // The addresses the browser was given, one a line.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(browser_log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void start_session() {
    auto started =
        WebDriverSession::start(driver_->url(), json{{"webkitgtk:browserOptions",
                                                      {{"binary", testing::ombrix_executable()},
                                                       {"args", json::array({"--automation"})}}}});
    ASSERT_TRUE(started) << started.error().message() << "\n" << testing::read_file(driver_log_);
    session_ = std::move(*started);
  }

  json run(const std::string& script, const json& args = json::array()) {
    auto value = session_->execute(script, args);
    EXPECT_TRUE(value) << value.error().message();
    return value ? *value : json();
  }

  // Waits until the script answers true.
  bool wait_for(const std::string& script, const json& args = json::array(),
                std::chrono::seconds limit = kScreenWait) {
    return testing::wait_until(
        [&] {
          auto value = session_->execute(script, args);
          return value && value->is_boolean() && value->get<bool>();
        },
        limit);
  }

  bool wait_for_button(const std::string& label, std::chrono::seconds limit = kScreenWait) {
    return wait_for(kButtonEnabled, json::array({label}), limit);
  }

  void click(const std::string& label) {
    auto button = session_->find_by_text("button", label);
    ASSERT_TRUE(button) << button.error().message();
    auto clicked = session_->click(*button);
    ASSERT_TRUE(clicked) << clicked.error().message();
  }

  std::string badge() {
    const json value = run(kBadge);
    return value.is_string() ? value.get<std::string>() : "";
  }

  fs::path shot_path(const std::string& name) const { return shots_ / (name + ".png"); }

  // Waits for the page's next two frames: a screenshot then shows what the document holds.
  void settle() {
    auto painted = session_->command(
        "POST", "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"},
         {"args", json::array()}});
    EXPECT_TRUE(painted) << painted.error().message();
  }

  void shot(const std::string& name) {
    settle();
    auto saved = session_->screenshot(shot_path(name));
    EXPECT_TRUE(saved) << name << ": " << saved.error().message();
  }

  // A screenshot that surely shows the state the script checks: it holds before and after.
  bool shot_while(const std::string& script, const std::string& name,
                  const json& args = json::array()) {
    auto holds = [&] {
      auto value = session_->execute(script, args);
      return value && value->is_boolean() && value->get<bool>();
    };
    if (!holds()) return false;
    settle();
    if (!holds()) return false;
    const fs::path file = shot_path(name);
    if (!session_->screenshot(file) || !holds()) {
      fs::remove(file);
      return false;
    }
    return true;
  }

  // What the page and the program said, for a failure's message.
  std::string diagnostics() {
    auto text = session_ ? session_->execute(kBodyText, json::array()) : Result<json>(json());
    const std::string log =
        std::string(std::getenv("XDG_STATE_HOME")) + "/com.ombrix.desktop/logs/ombrix.log";
    std::string opened;
    for (const std::string& uri : this->opened()) opened += uri + " ";
    return "page: " + (text ? text->dump() : text.error().message()) + "\nlog:\n" +
           testing::read_file(log) + "\nopened: " + opened + "\ndriver and program:\n" +
           testing::read_file(driver_log_);
  }

  std::string root_;
  fs::path shots_;
  std::string driver_log_;
  const testing::Vault* vault_ = nullptr;
  std::unique_ptr<testing::FakePortal> portal_;
  std::unique_ptr<testing::GatedRelay> relay_;
  std::unique_ptr<WebDriverServer> driver_;
  std::unique_ptr<WebDriverSession> session_;

  void TearDown() override {
    // The browser goes before the relay it may still be talking through.
    session_.reset();
    driver_.reset();
    if (relay_) relay_->release();
  }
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

  // A fresh start shows pairing.
  ASSERT_TRUE(wait_for_button("Connecter cet ordinateur")) << diagnostics();
  shot("02-pairing");

  // The browser opens on the device page and the test approves this computer there.
  // From the keyboard: Enter on the focused button.
  auto connect = session_->find_by_text("button", "Connecter cet ordinateur");
  ASSERT_TRUE(connect) << connect.error().message();
  auto pressed = session_->send_keys(*connect, "\uE007");
  ASSERT_TRUE(pressed) << pressed.error().message();
  ASSERT_TRUE(wait_for(
      "return document.querySelector('h1.title')?.textContent === 'Mettons le coffre en place';"))
      << diagnostics();
  const auto addresses = opened();
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].rfind("http://127.0.0.1:", 0), 0u) << addresses[0];

  // The one writable zone is chosen without asking.
  ASSERT_TRUE(wait_for_button("Choisir le dossier…")) << diagnostics();
  EXPECT_EQ(testing::call("get_session", json::object())["syncZone"], zone);
  EXPECT_EQ(run("return document.querySelectorAll('button.choice').length;"), 0);
  shot("03-setup");

  // The folder dialog, answered with a new folder, leads to the dashboard.
  const fs::path folder = fs::path(std::getenv("HOME")) / "Coffre Martin";
  fs::create_directories(folder);
  portal_->answer_folder(folder.string());
  click("Choisir le dossier…");
  ASSERT_TRUE(
      wait_for("return document.querySelector('h1.title')?.textContent === 'Coffre synchronisé';"))
      << diagnostics();
  const auto asked = portal_->folder_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Choisissez le dossier du coffre");
  EXPECT_TRUE(asked[0].directory);
  EXPECT_EQ(asked[0].current_folder, std::getenv("HOME"));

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
