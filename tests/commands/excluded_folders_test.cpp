// The commands that choose the folders left out of the mirror, through the dispatcher, against
// the development vault: paths are put in their normal form and checked on the drive, the setting
// is saved, the status lists them, and the next pass honours them.
#include "app/excluded_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "app/driver.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using commands::CommandOutcome;
using commands::Json;

// A stored list goes through excluded_in_zone before use: only absolute paths strictly inside the
// zone count, each spelling is put in normal form, duplicates collapse, a folder under one already
// left out is dropped, and the rest come back sorted.
TEST(ExcludedFolders, AStoredListIsHonouredInsideTheZoneOnlyOutermostFirst) {
  config::Settings settings;
  EXPECT_TRUE(app::excluded_in_zone(settings).empty()) << "no zone, nothing left out";
  settings.sync_zone = "/Famille";
  // Fates of these entries: "/Famille/Vidéos/" and "/Famille//Vidéos" both become
  // "/Famille/Vidéos"; "/Famille/Vidéos/2019" lies under it and goes; "/Famille" is the zone
  // itself; "/Travail/Docs" is outside; "relatif" and "/Famille/../x" are not in normal form.
  settings.excluded_folders = {
      "/Famille/Vidéos/2019", "/Famille/Vidéos/",  "/Famille//Vidéos", "/Famille",
      "/Travail/Docs",        "/Famille/Vidéos 2", "relatif",          "/Famille/../x",
      "/Famille/Photos"};
  // "/Famille/Vidéos 2" survives because being inside is judged by whole path components, not by a
  // string prefix of "/Famille/Vidéos".
  EXPECT_EQ(app::excluded_in_zone(settings),
            (std::vector<std::string>{"/Famille/Photos", "/Famille/Vidéos", "/Famille/Vidéos 2"}));
}

TEST(ExcludedFolders, CheckedOnTheDriveSavedShownAndHonouredByTheNextPass) {
  const auto& vault = testing::vault();
  const std::string zone = vault.writable_zone + "/exclusion-commandes";
  // Removed first so files left by an earlier run cannot make an existence check pass.
  testing::remove_remote(zone);
  testing::put_remote_file(zone + "/a.txt", "a");
  testing::put_remote_file(zone + "/Vidéos/film.mkv", "film");
  testing::TempDir root;
  auto settings = testing::synced_settings(vault.webdav_url, root.path(), zone, vault.username);
  testing::AppFixture app(settings);
  auto connection = app::make_connection(vault.webdav_url, vault.username, vault.token);
  ASSERT_TRUE(connection) << connection.error().message();
  // The drive checks (absent, not a folder) need a live connection.
  app.state().set_connection(*connection);

  struct Refused {
    std::string path;
    std::string says;
  };
  // Each path is refused for one reason, found in the error message: the zone itself even with
  // trailing slashes, outside the zone, dot segments, relative, absent on the drive, or a file.
  const Refused refusals[] = {
      {zone, "zone synchronisée elle-même"},
      {zone + "//", "zone synchronisée elle-même"},
      {vault.writable_zone + "/ailleurs", "n'est pas dans la zone synchronisée"},
      {zone + "/../exclusion-autre", "« . » ou « .. »"},
      {"Vidéos", "doit commencer par « / »"},
      {zone + "/Absent", "n'existe pas dans le coffre"},
      {zone + "/a.txt", "n'est pas un dossier du coffre"},
  };
  for (const Refused& refused : refusals) {
    SCOPED_TRACE(refused.path);
    const CommandOutcome outcome =
        app.call("set_excluded_folders", {{"paths", Json::array({refused.path})}});
    ASSERT_EQ(outcome.kind, CommandOutcome::Kind::Failed) << outcome.value.dump();
    EXPECT_NE(outcome.value["message"].get<std::string>().find(refused.says), std::string::npos)
        << outcome.value.dump();
    // A refused list saves nothing: the stored setting stays empty after every failure.
    EXPECT_TRUE(app.state().settings().excluded_folders.empty());
  }
  // Arguments of the wrong JSON type are Refused, not Failed, so the path checks never run for
  // them.
  EXPECT_EQ(app.call("set_excluded_folders", {{"paths", "/x"}}).kind,
            CommandOutcome::Kind::Refused);
  EXPECT_EQ(app.call("set_excluded_folders", {{"paths", Json::array({1})}}).kind,
            CommandOutcome::Kind::Refused);

  // Two spellings of one folder give one entry in the answer.
  const CommandOutcome set = app.call(
      "set_excluded_folders", {{"paths", Json::array({zone + "//Vidéos/", zone + "/Vidéos"})}});
  ASSERT_EQ(set.kind, CommandOutcome::Kind::Answered) << set.value.dump();
  EXPECT_EQ(set.value, Json::array({zone + "/Vidéos"}));
  EXPECT_EQ(app.call("list_excluded_folders").value, Json::array({zone + "/Vidéos"}));
  // Read back from disk, so the setting was saved and not only held in memory.
  EXPECT_EQ(config::load().excluded_folders, std::vector<std::string>{zone + "/Vidéos"});
  EXPECT_EQ(app.call("get_sync_status").value["excludedFolders"], Json::array({zone + "/Vidéos"}));

  // The command started a pass; once it is over, one more runs with the list as saved.
  app.workers().wait_idle();
  ASSERT_TRUE(app::run_once(app.state()).result);
  EXPECT_TRUE(fs::exists(root.path() / "a.txt"));
  // Leaving a folder out skips its download but, as the next check shows, deletes nothing on the
  // drive.
  EXPECT_FALSE(fs::exists(root.path() / "Vidéos" / "film.mkv"));
  EXPECT_EQ(app.state().status().excluded_folders, std::vector<std::string>{zone + "/Vidéos"});
  EXPECT_TRUE(testing::remote_exists(zone + "/Vidéos/film.mkv"));

  // Taken in again: fetched by the next pass. A folder already in the list is not asked again.
  const CommandOutcome cleared = app.call("set_excluded_folders", {{"paths", Json::array()}});
  ASSERT_EQ(cleared.kind, CommandOutcome::Kind::Answered) << cleared.value.dump();
  app.workers().wait_idle();
  ASSERT_TRUE(app::run_once(app.state()).result);
  EXPECT_TRUE(fs::exists(root.path() / "Vidéos" / "film.mkv"));
  EXPECT_EQ(app.call("get_sync_status").value["excludedFolders"], Json::array());
  testing::remove_remote(zone);
}

}  // namespace
}  // namespace ombrix
