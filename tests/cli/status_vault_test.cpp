// A headless instance on a machine without a Secret Service (no D-Bus session here), keeping its
// token in the token files it was told to use, connected to the development vault: it syncs, the
// token file is private, and `ombrix status` shows an idle, connected instance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"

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

}  // namespace
}  // namespace ombrix
