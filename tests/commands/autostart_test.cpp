// get_autostart and set_autostart through the dispatcher, over the session's autostart entry in
// real folders; and what they answer where the platform offers no start at login.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/xdg_autostart.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using commands::CommandOutcome;
using commands::Json;

// Each step is answered with the current state, and the entry file exists exactly when start at
// login is on; turning it on twice keeps one entry, and turning it off removes it.
TEST(AutostartCommands, TurnTheEntryOnAndOff) {
  testing::TempDir dir;
  // The user folder receives the entry; the second member lists one further folder under the same
  // temporary directory.
  const platform::linux_impl::AutostartFolders folders{dir / "autostart", {dir / "xdg/autostart"}};
  const fs::path entry = folders.user / platform::linux_impl::kAutostartEntryName;
  auto autostart = platform::linux_impl::make_xdg_autostart(folders, "/usr/bin/ombrix");
  // The fixture receives a raw pointer; autostart is declared first, so it outlives app.
  testing::AppFixture app(testing::test_settings(), {}, nullptr, autostart.get());

  struct Step {
    const char* name;
    const char* command;
    Json args;
    bool enabled;
    bool entry_written;
  };
  const Step steps[] = {
      {"at first", "get_autostart", Json::object(), false, false},
      {"on", "set_autostart", Json{{"enabled", true}}, true, true},
      {"read back", "get_autostart", Json::object(), true, true},
      {"on again", "set_autostart", Json{{"enabled", true}}, true, true},
      {"off", "set_autostart", Json{{"enabled", false}}, false, false},
      {"read back off", "get_autostart", Json::object(), false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const CommandOutcome outcome = app.call(step.command, step.args);
    ASSERT_EQ(outcome.kind, CommandOutcome::Kind::Answered) << outcome.value.dump();
    EXPECT_EQ(outcome.value, (Json{{"enabled", step.enabled}}));
    EXPECT_EQ(fs::exists(entry), step.entry_written);
  }
  // The argument is required and boolean.
  EXPECT_EQ(app.call("set_autostart", Json::object()).kind, CommandOutcome::Kind::Refused);
  // A string value for "enabled" is refused just like a missing argument.
  EXPECT_EQ(app.call("set_autostart", Json{{"enabled", "oui"}}).kind,
            CommandOutcome::Kind::Refused);
}

TEST(AutostartCommands, AFailureIsAnsweredAndChangesNothing) {
  testing::TempDir dir;
  // A regular file stands where the user autostart folder should be, so the entry cannot be
  // written.
  testing::write_file(dir / "autostart", "un fichier à la place du dossier");
  auto autostart =
      platform::linux_impl::make_xdg_autostart({dir / "autostart", {}}, "/usr/bin/ombrix");
  testing::AppFixture app(testing::test_settings(), {}, nullptr, autostart.get());
  const CommandOutcome failed = app.call("set_autostart", Json{{"enabled", true}});
  ASSERT_EQ(failed.kind, CommandOutcome::Kind::Failed) << failed.value.dump();
  // After the failure, the state read back is still off.
  EXPECT_EQ(app.call("get_autostart").value, (Json{{"enabled", false}}));
}

TEST(AutostartCommands, WithoutAnAutostartBothSaySoInFrench) {
  // The default fixture has no autostart, so both commands fail with code "other" and the same
  // French message.
  testing::AppFixture app(testing::test_settings());
  for (const auto& [name, args] : {std::pair{"get_autostart", Json::object()},
                                   std::pair{"set_autostart", Json{{"enabled", true}}}}) {
    SCOPED_TRACE(name);
    const CommandOutcome outcome = app.call(name, args);
    ASSERT_EQ(outcome.kind, CommandOutcome::Kind::Failed) << outcome.value.dump();
    EXPECT_EQ(outcome.value["code"], "other");
    EXPECT_EQ(outcome.value["message"],
              "Le démarrage à l'ouverture de session n'est pas disponible ici.");
  }
}

}  // namespace
}  // namespace ombrix
