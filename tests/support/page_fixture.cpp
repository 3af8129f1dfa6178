/*
 * Sets up and drives the page's end-to-end tests. SetUp checks the isolated desktop's environment,
 * installs a fake web browser as the desktop's address handler, starts the fake portal and the
 * WebDriver server; start_session then launches the program. The other helpers run scripts in the
 * page through the session and wait on their answers. The pairing path clicks through pairing and
 * set-up, checking the addresses the browser received and the folder request the portal got.
 * diagnostics gathers page text, the program's log, opened addresses and the driver's log for
 * failure messages.
 */
#include "support/page_fixture.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// Class name of the first .badge element, or an empty string when there is none.
constexpr const char* kBadge =
    "const b = document.querySelector('.badge'); return b ? b.className : '';";
constexpr const char* kBodyText = "return document.body ? document.body.innerText : '';";
// arguments[0] is the label; the trimmed text must match it exactly, and the result is true only
// when that button exists and is not disabled.
constexpr const char* kButtonEnabled =
    "const b = [...document.querySelectorAll('button')]"
    "  .find((e) => e.textContent.trim() === arguments[0]);"
    "return !!b && !b.disabled;";
// Wrapping is found by counting the distinct rounded tops of the title text's rectangles. parts
// needs the badge plus at least two buttons. Each part must have a size, lie inside the header's
// box with half a pixel of tolerance, and begin to the right of the title text's end.
constexpr const char* kHeaderProblem =
    "const head = document.querySelector('header.head');"
    "const title = head && head.querySelector('.title');"
    "if (!title) return 'no header';"
    "const words = document.createRange(); words.selectNodeContents(title);"
    "const lines = new Set([...words.getClientRects()].map((r) => Math.round(r.top))).size;"
    "if (lines !== 1) return 'title on ' + lines + ' lines';"
    "if (title.scrollWidth > title.clientWidth) return 'title cut short';"
    "const box = head.getBoundingClientRect();"
    "const end = words.getBoundingClientRect().right;"
    "const parts = [head.querySelector('.badge'), ...head.querySelectorAll('button')];"
    "if (!parts[0] || parts.length < 3) return 'controls missing: ' + head.innerText;"
    "for (const part of parts) {"
    "  const r = part.getBoundingClientRect();"
    "  const name = part.textContent.trim();"
    "  if (r.width === 0 || r.height === 0) return name + ' not shown';"
    "  if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 ||"
    "      r.bottom > box.bottom + 0.5) return name + ' outside the header';"
    "  if (r.left < end) return name + ' over the title';"
    "}"
    "return '';";
}  // namespace

void PageFixture::SetUp() {
  const char* root = std::getenv("OMBRIX_TEST_ROOT");
  // Both variables come from the run scripts; a failed ASSERT in SetUp stops the test before its
  // body runs.
  ASSERT_NE(root, nullptr) << "run inside tests/support/run_isolated";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside tests/support/run_desktop";
  root_ = root;
  shots_ = fs::path(OMBRIX_BINARY_DIR) / "screenshots" / "e2e";
  fs::create_directories(shots_);
  std::cout << "Screenshots of this run: " << shots_.string() << std::endl;

  // The handler files exist before the driver starts, so any program it launches finds them in the
  // XDG folders.
  install_browser();
  portal_ = std::make_unique<FakePortal>();
  ASSERT_TRUE(portal_->ready()) << "the portal's name is taken on this bus";
  vault_ = &vault();
  driver_log_ = root_ + "/webdriver.log";
  // The program asks the portal (ours) for the folder dialog and for opening addresses.
  auto env = program_env_;
  env["GTK_USE_PORTAL"] = "1";
  driver_ = std::make_unique<WebDriverServer>(driver_log_, env);
  ASSERT_TRUE(driver_->ready()) << read_file(driver_log_);
}

void PageFixture::TearDown() {
  // The session is ended before the driver it talks to.
  session_.reset();
  driver_.reset();
}

// The user's browser, the desktop's handler for web addresses: it notes each address it is given
// and approves this computer on the vault's device page.
void PageFixture::install_browser() {
  const fs::path browser = fs::path(root_) / "browser";
  // What the person answers on the device page: the test may write "deny" or "wait" (nothing,
  // the tab is left open) into browser_answer(); approve otherwise.
  write_file(browser, "#!/bin/sh\necho \"$1\" >> " + browser_log() + "\nanswer=$(cat " +
                          browser_answer().string() + " 2>/dev/null || echo approve)\nexec " +
                          OMBRIX_SOURCE_DIR + "/tests/support/fake_browser \"$1\" \"$answer\"\n");
  // Sets the mode to exactly owner read, write and execute, so the script can be run.
  fs::permissions(browser, fs::perms::owner_all);
  const fs::path data = std::getenv("XDG_DATA_HOME");
  fs::create_directories(data / "applications");
  write_file(data / "applications" / "test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Navigateur\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n");
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  fs::create_directories(config);
  // mimeapps.list makes the desktop entry the default handler for http, https and HTML files.
  write_file(config / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
             "x-scheme-handler/https=test-browser.desktop\ntext/html=test-browser.desktop\n");
}

std::vector<std::string> PageFixture::opened() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(browser_log()));
  // One address a line; an empty or missing log gives an empty vector.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void PageFixture::start_session(const std::string& binary) {
  auto started = WebDriverSession::start(
      driver_->url(), json{{"webkitgtk:browserOptions",
                            {{"binary", binary.empty() ? ombrix_executable() : binary},
                             {"args", json::array({"--automation"})}}}});
  ASSERT_TRUE(started) << started.error().message() << "\n" << read_file(driver_log_);
  session_ = std::move(*started);
}

void PageFixture::pair_and_set_up(const fs::path& folder, bool screenshots) {
  // A fresh start shows pairing.
  ASSERT_TRUE(wait_for_button("Connecter cet ordinateur")) << diagnostics();
  if (screenshots) shot("02-pairing");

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
  // Exactly one address was opened by the time the set-up screen shows.
  ASSERT_EQ(addresses.size(), 1u);
  // The browser was handed this attempt's private hand-off page (the desktop gives a local file by
  // its path), never an address with the state.
  EXPECT_EQ(addresses[0].rfind(std::string(std::getenv("XDG_RUNTIME_DIR")), 0), 0u) << addresses[0];
  EXPECT_NE(addresses[0].find("/com.ombrix.desktop/appairage-"), std::string::npos) << addresses[0];
  EXPECT_EQ(addresses[0].find("state"), std::string::npos) << addresses[0];
  // The set-up screen names the account that was connected, with a way out.
  EXPECT_TRUE(
      wait_for("return document.querySelector('.account-line')?.textContent.includes("
               "'Connecté au compte ');"))
      << diagnostics();
  EXPECT_TRUE(wait_for_button("Ce n'est pas moi")) << diagnostics();

  // The one writable zone is chosen without asking.
  ASSERT_TRUE(wait_for_button("Choisir le dossier…")) << diagnostics();
  EXPECT_EQ(call("get_session", json::object())["syncZone"], vault_->writable_zone);
  // No choice buttons are shown, since the single writable zone was taken without asking.
  EXPECT_EQ(run("return document.querySelectorAll('button.choice').length;"), 0);
  if (screenshots) shot("03-setup");

  // The folder dialog, answered with a new folder, leads to the dashboard.
  fs::create_directories(folder);
  // The answer is set before the click, so the portal already has it when the dialog is requested.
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
}

json PageFixture::run(const std::string& script, const json& args) {
  auto value = session_->execute(script, args);
  EXPECT_TRUE(value) << value.error().message();
  // A failure is recorded without stopping the test, and null json is returned.
  return value ? *value : json();
}

bool PageFixture::wait_for(const std::string& script, const json& args,
                           std::chrono::seconds limit) {
  // Reruns the script until it returns boolean true; errors and non-boolean results count as not
  // yet.
  return wait_until(
      [&] {
        auto value = session_->execute(script, args);
        return value && value->is_boolean() && value->get<bool>();
      },
      limit);
}

bool PageFixture::wait_for_button(const std::string& label, std::chrono::seconds limit) {
  return wait_for(kButtonEnabled, json::array({label}), limit);
}

void PageFixture::click(const std::string& label) {
  auto button = session_->find_by_text("button", label);
  ASSERT_TRUE(button) << button.error().message();
  auto clicked = session_->click(*button);
  ASSERT_TRUE(clicked) << clicked.error().message();
}

std::string PageFixture::badge() {
  const json value = run(kBadge);
  return value.is_string() ? value.get<std::string>() : "";
}

std::string PageFixture::header_problem() {
  const json value = run(kHeaderProblem);
  // A non-string answer is dumped into the message, so a failure shows what came back.
  return value.is_string() ? value.get<std::string>() : "no answer: " + value.dump();
}

fs::path PageFixture::shot_path(const std::string& name) const { return shots_ / (name + ".png"); }

std::unique_ptr<GatedRelay> PageFixture::drive_relay() const {
  const auto port_at = vault_->webdav_url.rfind(':');
  return std::make_unique<GatedRelay>(std::stoi(vault_->webdav_url.substr(port_at + 1)));
}

void PageFixture::settle() {
  // The driver's callback is the last argument; two nested animation frames make sure a frame of
  // the current document was painted before done(true) answers.
  auto painted =
      session_->command("POST", "/execute/async",
                        {{"script",
                          "const done = arguments[arguments.length - 1];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"},
                         {"args", json::array()}});
  EXPECT_TRUE(painted) << painted.error().message();
}

void PageFixture::shot(const std::string& name) {
  settle();
  // An earlier run's picture never stands in for one this run failed to take.
  fs::remove(shot_path(name));
  auto saved = session_->screenshot(shot_path(name));
  EXPECT_TRUE(saved) << name << ": " << saved.error().message();
}

bool PageFixture::shot_while(const std::string& script, const std::string& name, const json& args) {
  auto holds = [&] {
    auto value = session_->execute(script, args);
    return value && value->is_boolean() && value->get<bool>();
  };
  // The state is checked before, after settle, and after the screenshot; if it fails after, the
  // file is removed so no picture of another state remains.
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

std::string PageFixture::diagnostics() {
  // Without a session an empty json stands for the page, so the message still holds the log and
  // the addresses.
  auto text = session_ ? session_->execute(kBodyText, json::array()) : Result<json>(json());
  const std::string log =
      std::string(std::getenv("XDG_STATE_HOME")) + "/com.ombrix.desktop/logs/ombrix.log";
  std::string addresses;
  for (const std::string& uri : opened()) addresses += uri + " ";
  return "page: " + (text ? text->dump() : text.error().message()) + "\nlog:\n" + read_file(log) +
         "\nopened: " + addresses + "\ndriver and program:\n" + read_file(driver_log_);
}

}  // namespace ombrix::testing
