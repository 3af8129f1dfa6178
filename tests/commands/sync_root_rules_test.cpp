// Which folders may be a sync root: the rules alone over a table of folders, then the command that
// chooses the folder and the driver that finds a refused one in settings.json.
#include "app/sync_root_rules.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "app/connection.hpp"
#include "app/driver.hpp"
#include "app/status_file.hpp"
#include "support/app_fixture.hpp"
#include "support/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "sync/policy.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using commands::CommandOutcome;

// A home folder with the program's folders inside it, another space's root beside it, and a link
// or two, all in a temporary folder.
class SyncRootRules : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    for (const char* folder :
         {"home/.config/com.ombrix.desktop/tokens", "home/.cache", "home/Documents",
          "home/Atelier/Plans", "state/com.ombrix.desktop", "media/usb"})
      fs::create_directories(dir_.path() / folder);
    fs::create_directory_symlink("/etc", home_ / "vers-etc");
    fs::create_directory_symlink(home_, dir_.path() / "maison");
    folders_.home = home_;
    folders_.own = {home_ / ".config/com.ombrix.desktop", dir_.path() / "state/com.ombrix.desktop",
                    home_ / ".local/share/com.ombrix.desktop"};
    folders_.other_roots = {{home_ / "Atelier", "Atelier Dupont"}};
  }

  testing::TempDir dir_;
  fs::path home_;
  app::ProtectedFolders folders_;
};

TEST_F(SyncRootRules, RefusesWhatWouldExposeTheSystemTheHomeOrTheProgram) {
  struct Case {
    fs::path root;
    const char* reason;  // nullptr: accepted
  };
  const fs::path d = dir_.path();
  const Case cases[] = {
      {home_ / "Ombrix", nullptr},
      {home_ / "Documents", nullptr},
      {home_ / "Documents/", nullptr},
      {d / "media/usb", nullptr},
      {d / "pas-encore-là/Ombrix", nullptr},
      {"/", "c'est la racine du système"},
      {home_, "c'est votre dossier personnel tout entier"},
      {home_ / "Documents/..", "c'est votre dossier personnel tout entier"},
      {d / "maison", "c'est votre dossier personnel tout entier"},
      {d, "il contient votre dossier personnel"},
      {"/etc", "c'est un dossier du système (/etc)"},
      {"/etc/ombrix", "il se trouve dans un dossier du système (/etc)"},
      {"/usr/share/docs", "il se trouve dans un dossier du système (/usr)"},
      {"/lib64", "c'est un dossier du système (/lib64)"},
      {"/var/tmp/Ombrix", "il se trouve dans un dossier du système (/var)"},
      {"/proc/self", "il se trouve dans un dossier du système (/proc)"},
      {"/root/Ombrix", "il se trouve dans un dossier du système (/root)"},
      {home_ / "vers-etc", "c'est un dossier du système (/etc)"},
      {home_ / "vers-etc/ssh", "il se trouve dans un dossier du système (/etc)"},
      {home_ / ".config/com.ombrix.desktop", "il fait partie des dossiers d'Ombrix"},
      {home_ / ".config/com.ombrix.desktop/tokens", "il fait partie des dossiers d'Ombrix"},
      {home_ / ".config", "il contient un dossier d'Ombrix"},
      {home_ / ".local", "il contient un dossier d'Ombrix"},
      {d / "state", "il contient un dossier d'Ombrix"},
      {home_ / "Atelier", "c'est déjà le dossier de l'espace « Atelier Dupont »"},
      {home_ / "Atelier/Plans", "il se trouve dans le dossier de l'espace « Atelier Dupont »"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string());
    const Status checked = app::check_sync_root(c.root, folders_);
    if (c.reason == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::Other);
    const std::string message = checked.error().message();
    EXPECT_EQ(
        message.rfind("Le dossier « " + c.root.string() + " » ne peut pas être synchronisé : ", 0),
        0u)
        << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

TEST_F(SyncRootRules, AFolderAroundAnotherSpacesRootIsRefusedAndAHomeInsideASystemFolderIsUsable) {
  // Another space mirrored in a subfolder of the candidate.
  app::ProtectedFolders nested = folders_;
  nested.other_roots = {{home_ / "Documents/Travail", "Travail"}};
  const Status around = app::check_sync_root(home_ / "Documents", nested);
  ASSERT_FALSE(around);
  EXPECT_NE(around.error().message().find("il contient le dossier de l'espace « Travail »"),
            std::string::npos);

  // A service account whose home lies in /var: below it is the user's, the home itself is not.
  app::ProtectedFolders service;
  service.home = "/var/lib/service";
  EXPECT_TRUE(app::check_sync_root("/var/lib/service/Ombrix", service));
  EXPECT_FALSE(app::check_sync_root("/var/lib/service", service));
  EXPECT_FALSE(app::check_sync_root("/var/lib/autre", service));
  // root's own home: /root is the home folder, what is below it is root's.
  service.home = "/root";
  EXPECT_TRUE(app::check_sync_root("/root/Ombrix", service));
  EXPECT_FALSE(app::check_sync_root("/root", service));
}

TEST(SyncRootRulesFromTheEnvironment, TheProgramsFoldersComeFromTheXdgVariables) {
  // run_isolated gives every XDG folder its own place; the rules must find each of them.
  config::Settings settings = testing::test_settings();
  config::Space other;
  other.id = "0123456789abcdef";
  other.username = "marc";
  other.org = "Atelier";
  other.sync_root = "/srv/atelier";
  settings.dormant.push_back(other);
  const app::ProtectedFolders folders = app::protected_folders(settings);
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                               "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    SCOPED_TRACE(variable);
    const fs::path own = fs::path(value) / "com.ombrix.desktop";
    EXPECT_NE(std::find(folders.own.begin(), folders.own.end(), own), folders.own.end());
    EXPECT_FALSE(app::check_sync_root(own / "Ombrix", folders));
    EXPECT_FALSE(app::check_sync_root(value, folders));
  }
  ASSERT_EQ(folders.other_roots.size(), 1u);
  EXPECT_EQ(folders.other_roots[0].label, "Atelier");
  const auto fenced = app::fenced_folders(folders);
  EXPECT_NE(std::find(fenced.begin(), fenced.end(), fs::path("/srv/atelier")), fenced.end());
}

TEST(SyncRootRulesInCommands, SetSyncRootRefusesTheHomeFolderEvenWhenAdopting) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  testing::AppFixture app(testing::test_settings());
  for (const bool adopt : {false, true}) {
    for (const std::string& path : {std::string(home), std::string("/etc"), std::string("/")}) {
      SCOPED_TRACE(path + (adopt ? " (adopt)" : ""));
      auto refused = app.call("set_sync_root", {{"path", path}, {"adopt", adopt}});
      ASSERT_EQ(refused.kind, CommandOutcome::Kind::Failed);
      EXPECT_EQ(refused.value["code"], "other");
      EXPECT_NE(refused.value["message"].get<std::string>().find("ne peut pas être synchronisé"),
                std::string::npos);
      EXPECT_FALSE(app.state().settings().sync_root.has_value());
      EXPECT_FALSE(fs::exists(fs::path(path) / sync::kOwnerMarkerName));
    }
  }
}

TEST(SyncRootRulesInCommands, ARefusedFolderFromSettingsRunsNoPassAndTheStatusSaysWhy) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  config::Settings settings = testing::test_settings();
  settings.sync_root = fs::path(home);  // written by hand, or chosen by an older version
  settings.sync_zone = "/Famille";
  settings.username = "lea";
  int runs = 0;
  testing::AppFixture app(settings, [&runs](const sync::PassContext&) -> Result<sync::PassSummary> {
    ++runs;
    return sync::PassSummary{};
  });
  auto connection = app::make_connection("http://127.0.0.1:9", "lea", "jeton");
  ASSERT_TRUE(connection);
  app.state().set_connection(*connection);

  const app::PassRun run = app::run_once(app.state());
  EXPECT_EQ(runs, 0) << "no pass in the home folder";
  ASSERT_FALSE(run.result);
  EXPECT_EQ(app.state().status().phase, app::Phase::Error);
  const std::string message = app.state().status().message.value_or("");
  EXPECT_NE(message.find("c'est votre dossier personnel tout entier"), std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(fs::path(home) / sync::kOwnerMarkerName));
  // The status file, which `ombrix status` reads when no instance runs, says it too.
  const auto kept = app::load_status_file(app::status_file_for(app.state().database().file()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->phase, app::Phase::Error);
  EXPECT_EQ(kept->message, app.state().status().message);
}

// The status file of a refused folder is written through the application's local disk, as a
// pass's is: the disk refuses the file's replacement, so nothing is kept on the disk, and the
// refusal still stands and is shown. Once the disk takes it, the file says why. A pass that does
// run is handed the same disk.
TEST(SyncRootRulesInCommands, TheRefusedFoldersStatusFileIsWrittenThroughTheApplicationsDisk) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  config::Settings settings = testing::test_settings();
  settings.sync_root = fs::path(home);
  settings.sync_zone = "/Famille";
  settings.username = "lea";
  testing::FaultyFs disk;
  files::LocalFs* handed = nullptr;
  testing::AppFixture app(
      settings,
      [&handed](const sync::PassContext& context) -> Result<sync::PassSummary> {
        handed = context.local_fs;
        return sync::PassSummary{};
      },
      nullptr, nullptr, &disk);
  auto connection = app::make_connection("http://127.0.0.1:9", "lea", "jeton");
  ASSERT_TRUE(connection);
  app.state().set_connection(*connection);
  const fs::path status_file = app::status_file_for(app.state().database().file());
  disk.inject(testing::Fault{testing::FsCall::Rename, status_file.string(), EACCES});

  const app::PassRun refused = app::run_once(app.state());
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(disk.failures_delivered(), 1u);
  EXPECT_EQ(app.state().status().phase, app::Phase::Error);
  EXPECT_FALSE(fs::exists(status_file));

  const app::PassRun again = app::run_once(app.state());
  ASSERT_FALSE(again.result);
  const std::vector<std::string> calls = disk.calls();
  const std::string replaced = "rename " + status_file.string() + ".tmp " + status_file.string();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), replaced), 2);
  const auto kept = app::load_status_file(status_file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->phase, app::Phase::Error);
  EXPECT_EQ(kept->message, app.state().status().message);

  const fs::path root = fs::path(home) / "Drive";
  fs::create_directories(root);
  app.state().with_settings([&](config::Settings& changed) {
    changed.sync_root = root;
    return 0;
  });
  EXPECT_TRUE(app::run_once(app.state()).result);
  EXPECT_EQ(handed, &disk);
}

}  // namespace
}  // namespace ombrix
