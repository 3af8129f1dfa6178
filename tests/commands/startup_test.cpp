// The set-up step: settings, database, and restoring the connection from the credential store
// without any network request, with the log lines that say why it stays disconnected.
#include <gtest/gtest.h>

#include "application/application.hpp"
#include "commands/spaces.hpp"
#include "config/config.hpp"
#include "config/credentials.hpp"
#include "platform/folders.hpp"
#include "platform/headless/log_notifier.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"

namespace ombrix {
namespace {

// One row of the startup table: what lies on disk and in the credential store before set-up, and
// what the session and the connection log must show afterwards.
struct StartupCase {
  const char* name;
  std::optional<std::string> settings_json;  // none: no settings.json
  const char* stored_token;                  // nullptr: none stored for space 0123456789abcdef
  // When true, the in-memory store is made to fail after any token has been saved, so reading from
  // it reports the keychain error whose text ends the expected log message.
  bool store_fails;
  bool connected;
  const char* logged;  // the one record expected about the connection, or nullptr for none
};

// Joins fixed connection members with the extra members given; each extra string starts with a
// comma, as every caller's does, so an empty string still yields a valid object with no account.
std::string settings_file(const char* members) {
  return std::string(
             R"({"webdavUrl": "http://127.0.0.1:9", "appUrl": "http://127.0.0.1:9", "deviceName": "Poste")") +
         members + "}";
}

TEST(Startup, RestoresTheConnectionOrSaysWhyNot) {
  const std::string with_space =
      settings_file(R"(, "username": "lea", "spaceId": "0123456789abcdef")");
  // The rows go from nothing on disk to a stored token; only the last row expects a connection,
  // and only the middle three expect a record saying why there is none.
  const StartupCase cases[] = {
      {"no settings file", std::nullopt, nullptr, false, false, nullptr},
      {"never connected", settings_file(""), nullptr, false, false, nullptr},
      {"user without space", settings_file(R"(, "username": "lea")"), nullptr, false, false,
       "compte sans espace : jeton introuvable"},
      {"no token", with_space, nullptr, false, false,
       "aucun jeton dans le trousseau pour l'espace 0123456789abcdef"},
      {"store failing", with_space, nullptr, true, false,
       "trousseau inaccessible : Trousseau système inaccessible : vérifiez que le trousseau de "
       "votre session est ouvert, puis réessayez. (Couldn't access platform secure storage: "
       "verrouillé)"},
      {"token", with_space, "jeton", false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is removed at the start of each row so that one row's settings and database
    // cannot leak into the next.
    const auto config_dir = *platform::config_dir();
    std::filesystem::remove_all(config_dir);
    // For the first row no file is written, so the existence check at the end shows that set-up
    // did not write the defaults back.
    if (c.settings_json) testing::write_file(config_dir / "settings.json", *c.settings_json);

    PlatformFactory factory;
    factory.make_main_loop = [] { return std::make_unique<testing::ThreadMainLoop>(); };
    factory.make_notifier = [](RunMode) {
      return std::make_unique<platform::headless::LogNotifier>();
    };
    // A new factory is built for each row, so a token saved or a failure set for one row cannot
    // reach the next.
    factory.make_secret_store = [&c] {
      auto store = std::make_unique<platform::MemorySecretStore>();
      // The token is saved under the same space id that with_space writes into the settings, and
      // the save result is dropped with a cast to void.
      if (c.stored_token) (void)store->save("0123456789abcdef", c.stored_token);
      if (c.store_fails)
        store->fail_with(AppError::keychain("Couldn't access platform secure storage: verrouillé"));
      return store;
    };
    factory.make_opener = [](RunMode) { return std::make_unique<testing::RecordingOpener>(); };

    // The capture starts before set_up so that the records emitted during startup are collected.
    testing::LogCapture logs;
    auto app = Application::set_up(factory, RunMode::Call);
    ASSERT_TRUE(app) << app.error().message();
    const auto session = commands::session((*app)->state());
    EXPECT_EQ(session.connected, c.connected);
    std::vector<testing::LogRecord> about_connection;
    // Only records under the commands target count; records under other targets, such as the
    // config target used for unreadable settings, are left out here.
    for (const auto& record : logs.records())
      if (record.target == "ombrix_desktop_lib::commands") about_connection.push_back(record);
    if (c.logged) {
      // Exactly one record is allowed, so a repeated or second message about the connection fails
      // the row.
      ASSERT_EQ(about_connection.size(), 1u);
      EXPECT_EQ(about_connection[0].message, c.logged);
    } else {
      EXPECT_TRUE(about_connection.empty());
    }
    // Nothing about the settings is logged, and the defaults are not written back.
    EXPECT_TRUE(logs.matching("settings.json").empty());
    // Whether the file exists after set-up must match whether it existed before: a missing file
    // stays missing.
    EXPECT_EQ(std::filesystem::exists(config_dir / "settings.json"), c.settings_json.has_value());
    // The database of the active space is open beside the settings.
    EXPECT_EQ((*app)->state().database().file(), config_dir / "state.db");
    (*app)->shut_down();
  }
}

// A space id and a spaceDb name are given, but the store is empty: the session stays disconnected
// yet still reports the account and the space, and the database opened is the named file rather
// than state.db.
TEST(Startup, DisconnectedSpaceKeepsItsNamesAndUsesItsDatabase) {
  const auto config_dir = *platform::config_dir();
  testing::write_file(
      config_dir / "settings.json",
      settings_file(
          R"(, "username": "lea", "spaceId": "0123456789abcdef", "spaceDb": "state-0123456789abcdef.db")"));
  PlatformFactory factory;
  factory.make_main_loop = [] { return std::make_unique<testing::ThreadMainLoop>(); };
  factory.make_notifier = [](RunMode) {
    return std::make_unique<platform::headless::LogNotifier>();
  };
  factory.make_secret_store = [] { return std::make_unique<platform::MemorySecretStore>(); };
  factory.make_opener = [](RunMode) { return std::make_unique<testing::RecordingOpener>(); };
  auto app = Application::set_up(factory, RunMode::Call);
  ASSERT_TRUE(app) << app.error().message();
  const auto session = commands::to_json(commands::session((*app)->state()));
  EXPECT_EQ(session["connected"], false);
  EXPECT_EQ(session["username"], "lea");
  EXPECT_EQ(session["spaceId"], "0123456789abcdef");
  EXPECT_EQ((*app)->state().database().file(), config_dir / "state-0123456789abcdef.db");
}

// Settings that fail to parse give one warning under the config target, default settings in
// memory, and the broken content moved to a file whose name starts with settings.json.broken-.
TEST(Startup, UnreadableSettingsAreLoggedOnceAndReplacedByDefaults) {
  const auto config_dir = *platform::config_dir();
  testing::write_file(config_dir / "settings.json", "{pas du json");
  PlatformFactory factory;
  factory.make_main_loop = [] { return std::make_unique<testing::ThreadMainLoop>(); };
  factory.make_notifier = [](RunMode) {
    return std::make_unique<platform::headless::LogNotifier>();
  };
  factory.make_secret_store = [] { return std::make_unique<platform::MemorySecretStore>(); };
  factory.make_opener = [](RunMode) { return std::make_unique<testing::RecordingOpener>(); };
  testing::LogCapture logs;
  auto app = Application::set_up(factory, RunMode::Call);
  ASSERT_TRUE(app) << app.error().message();
  // Matched by message prefix; the text inside the parenthesis is expected to contain the path of
  // the kept copy, which the last check looks for.
  const auto warnings = logs.matching("settings.json illisible (");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "ombrix_desktop_lib::config");
  EXPECT_NE(warnings[0].message.find(") — réinitialisation"), std::string::npos);
  EXPECT_EQ((*app)->state().settings(), config::default_settings());
  // The bad file is kept aside, whole, before anything could write a new one.
  EXPECT_FALSE(std::filesystem::exists(config_dir / "settings.json"));
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(config_dir))
    if (entry.path().filename().string().starts_with("settings.json.broken-"))
      kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept[0]), "{pas du json");
  EXPECT_NE(warnings[0].message.find(kept[0].string()), std::string::npos) << warnings[0].message;
}

}  // namespace
}  // namespace ombrix
