// A small W3C WebDriver client for the end-to-end tests, over libcurl, and the WebKitWebDriver
// process it talks to (started on a free loopback port, stopped with the object). One session
// at a time; used from the test's thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/app_error.hpp"
#include "support/process.hpp"

namespace ombrix::testing {

// WebKitWebDriver listening on 127.0.0.1:port; the browser it starts inherits this process's
// environment plus `env`.
class WebDriverServer {
 public:
  WebDriverServer(const std::string& log_file, const std::map<std::string, std::string>& env = {});
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether it answers /status with ready (waits up to the time-out).
  bool ready(std::chrono::seconds timeout = std::chrono::seconds(20));

 private:
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// One WebDriver session. Every call answers the command's "value" or the driver's error
// ("error: message") as an AppError.
class WebDriverSession {
 public:
  // POST /session with these capabilities ({"alwaysMatch": ...} is built here).
  static Result<std::unique_ptr<WebDriverSession>> start(const std::string& server_url,
                                                         const nlohmann::json& always_match);
  ~WebDriverSession();  // deletes the session (the driver then ends the browser)
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  const std::string& id() const { return id_; }

  // The element reference of the first match of the CSS selector.
  Result<std::string> find(const std::string& css);
  // The element reference of the first element `tag` whose text is exactly `text` (spaces
  // trimmed): a button by its label.
  Result<std::string> find_by_text(const std::string& tag, const std::string& text);
  Status click(const std::string& element);
  Status send_keys(const std::string& element, const std::string& text);
  Result<std::string> text(const std::string& element);
  // Runs the script as a function body with `args`; answers what it returns.
  Result<nlohmann::json> execute(const std::string& script,
                                 const nlohmann::json& args = nlohmann::json::array());
  // Saves the page's screenshot (PNG) to the file.
  Status screenshot(const std::filesystem::path& file);

  // The command's value, for anything else: METHOD /session/ID/PATH.
  Result<nlohmann::json> command(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nlohmann::json::object());

 private:
  WebDriverSession(std::string server_url, std::string id)
      : server_url_(std::move(server_url)), id_(std::move(id)) {}
  Result<std::string> find_with(const std::string& strategy, const std::string& selector);
  std::string server_url_;
  std::string id_;
};

// Sends one WebDriver request and answers the "value" of its JSON answer (an AppError with the
// driver's error and message when it is not a success).
Result<nlohmann::json> webdriver_request(const std::string& method, const std::string& url,
                                         const std::optional<nlohmann::json>& body);

}  // namespace ombrix::testing
