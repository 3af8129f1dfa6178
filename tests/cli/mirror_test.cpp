// End to end on a fresh configuration folder: a headless instance paired with the development
// vault through the browser, set up with `ombrix call`, mirrors a saved file to the drive by
// itself (watcher, scheduler, pass).
#include <gtest/gtest.h>

#include <cstdlib>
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

TEST(Mirror, PairSetUpAndASavedFileReachesTheDrive) {
  const auto& vault = testing::vault();
  const std::string zone = vault.writable_zone + "/bout-en-bout";
  testing::make_remote_folder(zone);
  testing::put_remote_file(zone + "/du-drive.txt", "depuis le drive");

  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string socket = testing::control_socket();
  testing::BackgroundProcess instance(
      {ombrix_executable(), "--headless"}, root + "/instance.log",
      {{"BROWSER", std::string(OMBRIX_SOURCE_DIR) + "/tests/support/fake_browser"}});
  ASSERT_TRUE(testing::wait_for_path(socket)) << testing::read_file(root + "/instance.log");

  call("set_hosts", {{"webdavUrl", vault.webdav_url}, {"appUrl", vault.app_url}});
  auto session = call("connect_with_browser", nlohmann::json::object());
  ASSERT_EQ(session["connected"], true) << session.dump();
  call("set_sync_zone", {{"path", zone}});
  const std::string folder = root + "/Miroir";
  std::filesystem::create_directories(folder);
  session = call("set_sync_root", {{"path", folder}, {"adopt", false}});
  EXPECT_EQ(session["syncRoot"], folder);

  // The first pass brings the drive's file down.
  EXPECT_TRUE(
      wait_until([&] { return testing::read_file(folder + "/du-drive.txt") == "depuis le drive"; },
                 std::chrono::seconds(30)))
      << testing::read_file(root + "/instance.log");

  // A file saved in the folder reaches the drive through the watcher, without any command.
  testing::write_file(folder + "/note.txt", "enregistré ici");
  EXPECT_TRUE(wait_until([&] { return testing::remote_exists(zone + "/note.txt"); },
                         std::chrono::seconds(30)))
      << testing::read_file(root + "/instance.log");
  EXPECT_EQ(testing::read_remote_file(zone + "/note.txt"), "enregistré ici");

  auto status = call("get_sync_status", nlohmann::json::object());
  EXPECT_NE(status["phase"], "error") << status.dump();
  EXPECT_EQ(instance.terminate(), 0);
  // The device token never reached the log file.
  const std::string log_file =
      std::string(std::getenv("XDG_STATE_HOME")) + "/com.ombrix.desktop/logs/ombrix.log";
  EXPECT_EQ(testing::read_file(log_file).find(vault.token), std::string::npos);
}

// The device token is given on standard input, in-process and through a running instance, and
// reaches neither the process list nor the log.
TEST(Mirror, ConnectWithATokenReadFromStandardInput) {
  const auto& vault = testing::vault();
  call("set_hosts", {{"webdavUrl", vault.webdav_url}, {"appUrl", vault.app_url}});
  const std::string arguments =
      nlohmann::json{{"username", vault.username}, {"token", vault.token}}.dump();

  auto in_process = testing::run_process_with_input(
      {ombrix_executable(), "call", "connect_with_token", "-"}, arguments);
  ASSERT_EQ(in_process.exit_code, 0) << in_process.err;
  EXPECT_EQ(nlohmann::json::parse(in_process.out)["connected"], true) << in_process.out;
  ASSERT_EQ(run_process({ombrix_executable(), "call", "disconnect"}).exit_code, 0);

  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, root + "/instance.log");
  ASSERT_TRUE(testing::wait_for_path(testing::control_socket()))
      << testing::read_file(root + "/instance.log");
  auto through = testing::run_process_with_input(
      {ombrix_executable(), "call", "connect_with_token", "-"}, arguments);
  ASSERT_EQ(through.exit_code, 0) << through.err;
  EXPECT_EQ(nlohmann::json::parse(through.out)["connected"], true) << through.out;
  EXPECT_EQ(instance.terminate(), 0);
  // The instance connected the account and named it; the token is in no log.
  EXPECT_NE(testing::read_file(root + "/instance.log").find("compte connecté : " + vault.username),
            std::string::npos);
  const std::string log_file =
      std::string(std::getenv("XDG_STATE_HOME")) + "/com.ombrix.desktop/logs/ombrix.log";
  EXPECT_EQ(testing::read_file(log_file).find(vault.token), std::string::npos);

  // Arguments on standard input that do not parse are refused without being repeated.
  auto unreadable =
      testing::run_process_with_input({ombrix_executable(), "call", "connect_with_token", "-"},
                                      "{\"token\": \"" + vault.token + "\"");
  EXPECT_EQ(unreadable.exit_code, 2);
  EXPECT_EQ(unreadable.err.find(vault.token), std::string::npos) << unreadable.err;
}

}  // namespace
}  // namespace ombrix
