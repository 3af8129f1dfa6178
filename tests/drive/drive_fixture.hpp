// Helpers of the drive command suites: an AppFixture connected to the development vault (the
// drive client and, for the web API, the space id and its token in the fixture's secret store),
// and short ways to read a command's outcome.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/connection.hpp"
#include "commands/dispatcher.hpp"
#include "config/config.hpp"
#include "config/credentials.hpp"
#include "support/app_fixture.hpp"
#include "support/vault.hpp"

namespace ombrix::testing {

inline constexpr const char* kTestSpaceId = "0123456789abcdef";

// Settings pointing at the vault, with the active space's id.
inline config::Settings vault_settings() {
  config::Settings settings = test_settings();
  settings.webdav_url = vault().webdav_url;
  settings.app_url = vault().app_url;
  settings.username = vault().username;
  settings.space_id = kTestSpaceId;
  return settings;
}

// An application connected to the vault without any request: the drive client is set and the
// token stored under the space id.
inline std::unique_ptr<AppFixture> connected_app(config::Settings settings = vault_settings()) {
  auto app = std::make_unique<AppFixture>(std::move(settings));
  auto connection = app::make_connection(vault().webdav_url, vault().username, vault().token);
  EXPECT_TRUE(connection) << connection.error().message();
  if (connection) app->state().set_connection(*connection);
  auto stored = credentials::store_token(app->secrets(), kTestSpaceId, vault().token);
  EXPECT_TRUE(stored) << stored.error().message();
  return app;
}

inline commands::Json answered(const commands::CommandOutcome& outcome) {
  EXPECT_EQ(outcome.kind, commands::CommandOutcome::Kind::Answered)
      << outcome.value.dump() << outcome.refusal;
  return outcome.value;
}

// The {code, message} object of a failed command (null when it did not fail).
inline commands::Json failed(const commands::CommandOutcome& outcome) {
  EXPECT_EQ(outcome.kind, commands::CommandOutcome::Kind::Failed)
      << outcome.value.dump() << outcome.refusal;
  return outcome.kind == commands::CommandOutcome::Kind::Failed ? outcome.value : commands::Json();
}

inline std::string code_of(const commands::CommandOutcome& outcome) {
  const commands::Json error = failed(outcome);
  return error.is_object() ? error.value("code", std::string()) : std::string();
}

}  // namespace ombrix::testing
