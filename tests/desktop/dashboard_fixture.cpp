/*
 * Builds the dashboard fixture's steps on top of the page fixture. SetUp records the vault's
 * writable zone in `zone_`. open_dashboard sets the drive and app addresses, starts the session,
 * then pairs and sets up `folder_`, and waits up to a minute for the badge to read "badge ok".
 * text and click_selector act through the page and the `session_` that start_session opened, so
 * they belong after open_dashboard.
 */
#include "desktop/dashboard_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;
using nlohmann::json;

void DashboardFixture::SetUp() {
  PageFixture::SetUp();
  // A fatal failure in the page fixture ends set-up here, before `vault_` is read.
  if (HasFatalFailure()) return;
  zone_ = vault_->writable_zone;
}

void DashboardFixture::open_dashboard(const std::string& webdav_url) {
  call("set_hosts", {{"webdavUrl", webdav_url.empty() ? vault_->webdav_url : webdav_url},
                     {"appUrl", vault_->app_url}});
  start_session();
  ASSERT_NE(session_, nullptr);
  folder_ = fs::path(std::getenv("HOME")) / "Coffre Martin";
  pair_and_set_up(folder_, /*screenshots=*/false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return badge() == "badge ok"; }, std::chrono::seconds(60)))
      << diagnostics();
}

std::string DashboardFixture::text(const std::string& script) {
  const json value = run(script);
  return value.is_string() ? value.get<std::string>() : "";
}

void DashboardFixture::click_selector(const std::string& selector) {
  auto element = session_->find(selector);
  ASSERT_TRUE(element) << selector << ": " << element.error().message();
  auto clicked = session_->click(*element);
  ASSERT_TRUE(clicked) << selector << ": " << clicked.error().message();
}

}  // namespace ombrix::testing
