// The fixture of the page's end-to-end tests: WebKitWebDriver starts `ombrix --automation` on
// the virtual screen and the test drives its window as the user would, against the development
// vault. The test plays the rest of the desktop: the portal answers the folder dialog, and the
// desktop's handler for web addresses is a browser that approves this computer on the vault's
// device page. Screenshots go to screenshots/e2e/ in the build tree. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/fake_portal.hpp"
#include "support/gated_relay.hpp"
#include "support/vault.hpp"
#include "support/webdriver.hpp"

namespace ombrix::testing {

inline constexpr auto kScreenWait = std::chrono::seconds(30);

class PageFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the program through the driver: `binary` (the built one by default) with
  // `--automation`.
  void start_session(const std::string& binary = {});

  // From a fresh start: pairs on the pairing screen (Enter on "Connecter cet ordinateur", the
  // browser approves), lets the one writable zone be chosen and answers the folder dialog with
  // `folder`, up to the dashboard; with `screenshots`, saves 02-pairing and 03-setup. Fatal
  // failures end the test.
  void pair_and_set_up(const std::filesystem::path& folder, bool screenshots = true);

  nlohmann::json run(const std::string& script,
                     const nlohmann::json& args = nlohmann::json::array());
  // Waits until the script answers true.
  bool wait_for(const std::string& script, const nlohmann::json& args = nlohmann::json::array(),
                std::chrono::seconds limit = kScreenWait);
  // Waits until the button with this label is there and enabled.
  bool wait_for_button(const std::string& label, std::chrono::seconds limit = kScreenWait);
  void click(const std::string& label);
  std::string badge();
  // What is wrong with the dashboard's header at the window's size, "" when nothing is: the title
  // on more than one line or cut short, or the badge or one of the header's buttons missing,
  // outside the header or over the title.
  std::string header_problem();

  std::filesystem::path shot_path(const std::string& name) const;
  // A relay in front of the vault's drive, for a test that holds or cuts what the instance sees
  // of it (point the instance at it with set_hosts).
  std::unique_ptr<GatedRelay> drive_relay() const;
  // Waits for the page's next two frames: a screenshot then shows what the document holds.
  void settle();
  void shot(const std::string& name);
  // A screenshot that surely shows the state the script checks: it holds before and after.
  bool shot_while(const std::string& script, const std::string& name,
                  const nlohmann::json& args = nlohmann::json::array());

  // Where the browser reads the person's answer on the device page ("approve" when absent).
  std::filesystem::path browser_answer() const { return std::filesystem::path(root_) / "answer"; }
  // The addresses the browser was given, one a line.
  std::vector<std::string> opened() const;
  // What the page and the program said, for a failure's message.
  std::string diagnostics();

  std::string root_;
  std::filesystem::path shots_;
  std::string driver_log_;
  const Vault* vault_ = nullptr;
  std::unique_ptr<FakePortal> portal_;
  std::unique_ptr<WebDriverServer> driver_;
  std::unique_ptr<WebDriverSession> session_;
  // Environment the program gets on top of the test's, set before SetUp (the portal is always
  // asked).
  std::map<std::string, std::string> program_env_;

 private:
  void install_browser();
  std::string browser_log() const { return root_ + "/browser.log"; }
};

}  // namespace ombrix::testing
