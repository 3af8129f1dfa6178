// `ombrix status` against a real headless instance on a machine without a Secret Service (no
// D-Bus session here), keeping its token in the token files it was told to use: idle and
// connected to the development vault (the token file is private), in the middle of a pass held by
// a download that never ends, and with deletions held back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "webdav/stalling_drive.hpp"

namespace ombrix {
namespace {

using testing::call;
using testing::ombrix_executable;
using testing::run_process;
using testing::wait_until;

unsigned mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(StatusWithVault, IdleInstanceWithItsTokenInAFile) {
  const auto& vault = testing::vault();
  const std::string zone = vault.writable_zone + "/etat";
  testing::make_remote_folder(zone);
  testing::put_remote_file(zone + "/lettre.txt", "bonjour");

  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string socket = testing::control_socket();
  testing::BackgroundProcess instance({ombrix_executable(), "--secret-store=file", "--headless"},
                                      root + "/instance.log");
  ASSERT_TRUE(testing::wait_for_path(socket)) << testing::read_file(root + "/instance.log");

  call("set_hosts", {{"webdavUrl", vault.webdav_url}, {"appUrl", vault.app_url}});
  auto session = call("connect_with_token", {{"username", vault.username}, {"token", vault.token}});
  ASSERT_EQ(session["connected"], true)
      << session.dump() << testing::read_file(root + "/instance.log");
  call("set_sync_zone", {{"path", zone}});
  const std::string folder = root + "/Coffre";
  std::filesystem::create_directories(folder);
  call("set_sync_root", {{"path", folder}, {"adopt", false}});
  ASSERT_TRUE(wait_until(
      [&] {
        auto status = call("get_sync_status", nlohmann::json::object());
        return status["phase"] == "idle" && testing::read_file(folder + "/lettre.txt") == "bonjour";
      },
      std::chrono::seconds(60)))
      << testing::read_file(root + "/instance.log");

  // The token went to a private file of the configuration folder.
  const std::string tokens =
      std::string(std::getenv("XDG_CONFIG_HOME")) + "/com.ombrix.desktop/tokens";
  const std::string token_file = tokens + "/" + session["spaceId"].get<std::string>() + ".token";
  EXPECT_EQ(testing::read_file(token_file), vault.token);
  EXPECT_EQ(mode_of(tokens), 0700u);
  EXPECT_EQ(mode_of(token_file), 0600u);

  auto result = run_process({ombrix_executable(), "status"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const std::string& part :
       {std::string("en cours"), vault.username, zone, folder, std::string("à jour"),
        std::string("Dernière synchro réussie"), std::string("Dernière erreur")}) {
    SCOPED_TRACE(part);
    EXPECT_NE(result.out.find(part), std::string::npos) << result.out;
  }
  EXPECT_EQ(result.out.find("non connecté"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("aucune depuis le démarrage"), std::string::npos) << result.out;
  EXPECT_EQ(instance.terminate(), 0);
  const std::string log = testing::read_file(root + "/instance.log");
  EXPECT_NE(log.find("les jetons sont gardés dans des fichiers"), std::string::npos);
  EXPECT_EQ(log.find(vault.token), std::string::npos) << "the token never reaches the log";
}

// What each running instance is brought to before `ombrix status` is asked, and what its screen
// must then show and must not show.
struct Screen {
  const char* name;
  // Connects the instance (started, its socket answering) and brings it to the state to show.
  // Returns false, having reported why, when it could not get there.
  std::function<bool(const std::string& root)> bring;
  std::vector<std::string> shown;
  std::vector<std::string> not_shown;
};

// A line of the screen: its label padded as the screen pads it, then the value.
std::string screen_line(const std::string& label, const std::string& value) {
  return fmt::format("  {:<28}{}", label + " :", value);
}

bool connect_and_mirror(const std::string& webdav_url, const std::string& app_url,
                        const std::string& username, const std::string& token,
                        const std::string& zone, const std::string& folder) {
  call("set_hosts", {{"webdavUrl", webdav_url}, {"appUrl", app_url}});
  auto session = call("connect_with_token", {{"username", username}, {"token", token}});
  EXPECT_EQ(session["connected"], true) << session.dump();
  call("set_sync_zone", {{"path", zone}});
  std::filesystem::create_directories(folder);
  call("set_sync_root", {{"path", folder}, {"adopt", false}});
  return session["connected"] == true;
}

std::string status_screen() { return run_process({ombrix_executable(), "status"}).out; }

TEST(StatusWithVault, ScreensOfARunningInstanceMidPassAndWithHeldDeletions) {
  const auto& vault = testing::vault();
  // "a.txt" and "b.txt" come down whole; "lent.txt" sends its first four bytes and then
  // nothing, the connection left open, so the pass stays in progress.
  testing::StallingDrive held_drive(
      {{"a.txt", "aaaaa"},
       {"b.txt", "bbbbb"},
       {"lent.txt", "le fichier entier, enfin", testing::StallingDrive::Stall::Always}});
  const std::string held_zone = vault.writable_zone + "/retenues";
  const Screen screens[] = {
      {"mid-pass: two files down, the third held after its first four bytes",
       [&](const std::string& root) {
         if (!connect_and_mirror(held_drive.url(), held_drive.url(), "lea", "jeton-de-test",
                                 "/Zone", root + "/EnCours"))
           return false;
         return wait_until(
             [] {
               return status_screen().find(
                          "fichiers : 2 / 3, 14 o / 34 o, en cours : /Zone/lent.txt") !=
                      std::string::npos;
             },
             std::chrono::seconds(30));
       },
       {"synchronisation en cours",
        "Passe en cours :", "fichiers : 2 / 3, 14 o / 34 o, en cours : /Zone/lent.txt", "/Zone"},
       {screen_line("Passe en cours", "aucune"), "Suppressions retenues : 1"}},
      {"deletions held back: the only file deleted here would empty the drive's zone",
       [&](const std::string& root) {
         testing::make_remote_folder(held_zone);
         testing::put_remote_file(held_zone + "/garder.txt", "à garder");
         const std::string folder = root + "/Retenues";
         if (!connect_and_mirror(vault.webdav_url, vault.app_url, vault.username, vault.token,
                                 held_zone, folder))
           return false;
         if (!wait_until([&] { return std::filesystem::exists(folder + "/garder.txt"); },
                         std::chrono::seconds(60)))
           return false;
         std::filesystem::remove(folder + "/garder.txt");
         // Asked until a pass that saw the deletion has held it back.
         return wait_until(
             [] {
               (void)run_process({ombrix_executable(), "call", "sync_now"});
               const std::string out = status_screen();
               return out.find("Suppressions retenues :") != std::string::npos &&
                      out.find(screen_line("Suppressions retenues", "aucune")) == std::string::npos;
             },
             std::chrono::seconds(60));
       },
       {"en erreur", "Suppressions retenues :", "1 (ombrix call list_held_deletions",
        held_zone + "/garder.txt (sur le coffre)", "Passe en cours :"},
       {"synchronisation en cours"}},
  };
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string socket = testing::control_socket();
  for (const Screen& screen : screens) {
    SCOPED_TRACE(screen.name);
    testing::BackgroundProcess instance({ombrix_executable(), "--secret-store=file", "--headless"},
                                        root + "/screens.log");
    ASSERT_TRUE(wait_until(
        [] {
          return run_process({ombrix_executable(), "status"}).exit_code == 0;
        },
        std::chrono::seconds(20)))
        << testing::read_file(root + "/screens.log");
    const bool brought = screen.bring(root);
    const std::string out = status_screen();
    EXPECT_TRUE(brought) << out << testing::read_file(root + "/screens.log");
    for (const std::string& part : screen.shown) {
      SCOPED_TRACE(part);
      EXPECT_NE(out.find(part), std::string::npos) << out;
    }
    for (const std::string& part : screen.not_shown) {
      SCOPED_TRACE(part);
      EXPECT_EQ(out.find(part), std::string::npos) << out;
    }
    // SIGTERM ends even a pass held in a download.
    EXPECT_EQ(instance.terminate(), 0);
    ASSERT_TRUE(
        wait_until([&] { return !std::filesystem::exists(socket); }, std::chrono::seconds(20)));
  }
}

}  // namespace
}  // namespace ombrix
