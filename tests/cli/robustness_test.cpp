// The program under faults, as separate processes: a headless instance stopped with SIGTERM in
// the middle of a download that never ends, and in-process calls after a pass the drive refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "webdav/stalling_drive.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::ombrix_executable;
using testing::run_process;
using testing::wait_until;

constexpr const char* kFrozenContent = "le fichier entier, enfin";

TEST(Robustness, SigtermDuringAFrozenDownloadExitsAndTheNextPassCompletes) {
  // The first download sends a few bytes and then nothing, the connection left open; later
  // downloads are whole.
  testing::StallingDrive drive(
      {{"lent.txt", kFrozenContent, testing::StallingDrive::Stall::First}});
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string socket = testing::control_socket();
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, root + "/instance.log");
  ASSERT_TRUE(testing::wait_for_path(socket)) << testing::read_file(root + "/instance.log");

  call("set_hosts", {{"webdavUrl", drive.url()}, {"appUrl", drive.url()}});
  auto session = call("connect_with_token", {{"username", "lea"}, {"token", "jeton-de-test"}});
  ASSERT_EQ(session["connected"], true) << session.dump();
  call("set_sync_zone", {{"path", "/Zone"}});
  const std::string folder = root + "/Miroir";
  fs::create_directories(folder);
  call("set_sync_root", {{"path", folder}, {"adopt", false}});
  ASSERT_TRUE(wait_until([&] { return drive.gets("lent.txt") >= 1; }, std::chrono::seconds(30)))
      << testing::read_file(root + "/instance.log");

  // The download never ends by itself (the stall time is a minute): SIGTERM must end the pass.
  // terminate() kills the instance when it has not exited by its own deadline, and then
  // answers -1.
  EXPECT_EQ(instance.terminate(), 0) << testing::read_file(root + "/instance.log");

  // The next pass, here in-process, brings the whole file down.
  auto result = run_process({ombrix_executable(), "call", "sync_now"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(testing::read_file(folder + "/lent.txt"), kFrozenContent);
}

TEST(Robustness, InProcessSyncNowReportsTheRefusedFileAndTheStatusOutlivesTheProcess) {
  const auto& vault = testing::vault();
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string folder = root + "/Lecture";
  fs::create_directories(folder);
  testing::write_file(folder + "/depose-ici.txt", "refusé par le drive");
  // Written a while ago: a file still being written would wait for a later pass.
  fs::last_write_time(folder + "/depose-ici.txt",
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));

  call("set_hosts", {{"webdavUrl", vault.webdav_url}, {"appUrl", vault.app_url}});
  auto session = call("connect_with_token", {{"username", vault.username}, {"token", vault.token}});
  ASSERT_EQ(session["connected"], true) << session.dump();
  call("set_sync_zone", {{"path", vault.readonly_zone}});
  call("set_sync_root", {{"path", folder}, {"adopt", false}});

  // The file the zone refuses fails alone: the pass went through, so the call succeeds.
  auto result = run_process({ombrix_executable(), "call", "sync_now"});
  EXPECT_EQ(result.exit_code, 0) << result.err;

  // No instance runs: the status is the last pass's, not "disabled": up to date but for that
  // file, listed with its reason.
  auto status = call("get_sync_status", nlohmann::json::object());
  EXPECT_EQ(status["phase"], "idle") << status.dump();
  ASSERT_EQ(status["failedItems"].size(), 1u) << status.dump();
  EXPECT_EQ(status["failedItems"][0]["path"], vault.readonly_zone + "/depose-ici.txt");
  EXPECT_NE(status["failedItems"][0]["message"].get<std::string>().find("lecture seule"),
            std::string::npos)
      << status.dump();
  EXPECT_NE(status["message"].get<std::string>().find("1 fichier en échec"), std::string::npos)
      << status.dump();
}

}  // namespace
}  // namespace ombrix
