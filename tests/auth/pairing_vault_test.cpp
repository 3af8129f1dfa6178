// Browser pairing against the development vault's device page: the fake browser opens the page
// with the vault's test approval flag and follows its redirect back to the loopback listener, as a
// real browser would.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "auth/pairing.hpp"
#include "support/vault.hpp"

namespace ombrix::auth {
namespace {

struct CurlAnswer {
  long status = 0;
  std::string body;
  std::string final_url;
  std::string failure;
  std::string redirect = {};  // where a redirect that was not followed points
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One request with libcurl. `follow` follows redirects like a browser; `configure` adds the rest.
template <class Configure>
CurlAnswer perform(const std::string& url, bool follow, Configure configure) {
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {0, {}, {}, "curl_easy_init"};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a safety net, not a timing expectation
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_slist* headers = configure(curl);
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) answer.failure = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) answer.final_url = effective;
  char* redirect = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr) answer.redirect = redirect;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// Opens the program's start address, goes on to the device page it names with the vault's
// approval flag, and follows that back to the listener.
class ApprovingBrowser final : public platform::Opener {
 public:
  // `answer` is what the person clicks on the device page: "&approve=1" or "&deny=1".
  explicit ApprovingBrowser(std::string answer = "&approve=1") : answer_(std::move(answer)) {}

  Status open_url(const std::string& url) override {
    thread_ = std::jthread([this, url] {
      // The hand-off page is a local file; curl reads file:// URLs as a browser does.
      const CurlAnswer handoff = perform(url, false, [](CURL*) -> curl_slist* { return nullptr; });
      std::smatch target;
      std::regex_search(handoff.body, target,
                        std::regex(R"re(http-equiv="refresh" content="0;url=([^"]*)")re"));
      const std::string device_page = std::regex_replace(target[1].str(), std::regex("&amp;"), "&");
      CurlAnswer visited =
          perform(device_page + answer_, true, [](CURL*) -> curl_slist* { return nullptr; });
      std::lock_guard lock(mutex_);
      visit_ = std::move(visited);
    });
    return ok();
  }
  Status open_path(const std::filesystem::path&) override { return AppError::other("non géré"); }

  CurlAnswer finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return visit_;
  }

 private:
  const std::string answer_;
  std::mutex mutex_;  // guards visit_
  CurlAnswer visit_;
  std::jthread thread_;
};

// "Refuser" on the device page sends the browser back to the listener with the refusal: the
// attempt ends at once with its own message, and no device is registered.
TEST(PairingWithVault, ARefusalEndsTheAttemptAtOnce) {
  const testing::Vault& vault = testing::vault();
  config::Settings settings;
  settings.webdav_url = vault.webdav_url;
  settings.app_url = vault.app_url;
  settings.device_name = "Poste refusé";

  ApprovingBrowser browser("&deny=1");
  PairingOptions options;
  options.time_limit = std::chrono::seconds(60);
  const auto reply = pair(settings, browser, options);
  const CurlAnswer visit = browser.finish();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), kRefusedMessage);
  EXPECT_EQ(visit.status, 200) << visit.failure;
  EXPECT_EQ(visit.final_url.rfind("http://127.0.0.1:", 0), 0u) << visit.final_url;
  EXPECT_EQ(visit.body,
            pairing_page("Demande refusée. Vous pouvez fermer cet onglet et revenir à Ombrix."));
}

TEST(PairingWithVault, BringsBackAWorkingTokenForTheNamedDevice) {
  const testing::Vault& vault = testing::vault();
  ASSERT_FALSE(vault.app_url.empty());
  config::Settings settings;
  settings.webdav_url = vault.webdav_url;
  settings.app_url = vault.app_url + "/";
  settings.device_name = "Mac de Léa";

  ApprovingBrowser browser;
  PairingOptions options;
  options.time_limit = std::chrono::seconds(60);
  const auto reply = pair(settings, browser, options);
  const CurlAnswer visit = browser.finish();

  ASSERT_TRUE(reply) << reply.error().diagnostic();
  EXPECT_EQ(reply->username, vault.username);
  EXPECT_EQ(reply->org, testing::vault_setting("VAULT_ORG"));
  EXPECT_FALSE(reply->token.empty());
  EXPECT_NE(reply->token, vault.token);  // a new device, a new token

  // The browser ended on the listener's page.
  EXPECT_EQ(visit.failure, "");
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.final_url.rfind("http://127.0.0.1:", 0), 0u) << visit.final_url;
  EXPECT_EQ(visit.body,
            pairing_page("Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Ombrix."));

  // The drive accepts the token.
  const std::string user_password = reply->username + ":" + reply->token;
  const CurlAnswer listing = perform(vault.webdav_url + "/", false, [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PROPFIND");
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, user_password.c_str());
    return curl_slist_append(nullptr, "Depth: 0");
  });
  EXPECT_EQ(listing.status, 207) << listing.failure;

  // The service registered the device under the name the desktop sent.
  const std::string authorization = "Authorization: Bearer " + reply->token;
  const CurlAnswer devices = perform(vault.app_url + "/api/drive/desktop", false, [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, R"({"action":"devices"})");
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    return curl_slist_append(headers, "Content-Type: application/json");
  });
  ASSERT_EQ(devices.status, 200) << devices.failure << devices.body;
  const auto json = nlohmann::json::parse(devices.body, nullptr, false);
  ASSERT_TRUE(json.is_object() && json["devices"].is_array()) << devices.body;
  std::string current_label;
  for (const auto& device : json["devices"])
    if (device.value("current", false)) current_label = device.value("label", "");
  EXPECT_EQ(current_label, "Mac de Léa");
}

}  // namespace
}  // namespace ombrix::auth
