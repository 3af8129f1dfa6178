// The program under faults, as separate processes: a headless instance stopped with SIGTERM in
// the middle of a download that never ends, and in-process calls after a pass the drive refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "webdav/script_server.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::ombrix_executable;
using testing::run_process;
using testing::wait_until;

// A drive with one file whose first download sends a few bytes and then nothing, the
// connection left open; later downloads are whole.
class FrozenDownloadDrive {
 public:
  static constexpr const char* kContent = "le fichier entier, enfin";

  FrozenDownloadDrive()
      : server_([this](const testing::RecordedRequest& request) { return answer(request); }) {}
  std::string url() const { return server_.url(); }
  int gets() const { return gets_.load(); }

 private:
  std::string answer(const testing::RecordedRequest& request) {
    if (request.method == "PROPFIND") {
      std::string body =
          "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
          std::string(request.target == "/" ? "/" : "/Zone/") +
          "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
          "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
      if (request.target.starts_with("/Zone")) {
        body +=
            "<D:response><D:href>/Zone/lent.txt</D:href><D:propstat><D:prop><D:resourcetype/>"
            "<D:getcontentlength>" +
            std::to_string(std::string(kContent).size()) +
            "</D:getcontentlength><D:getlastmodified>Mon, 14 Dec 2026 10:00:00 GMT"
            "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
            "</D:response>";
      }
      body += "</D:multistatus>";
      return testing::ScriptServer::response(207, "Multi-Status",
                                             {{"Content-Type", "application/xml"}}, body);
    }
    if (request.method == "GET" && request.target == "/Zone/lent.txt") {
      const std::string content = kContent;
      if (gets_++ == 0) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
               content.substr(0, 4);
      }
      return testing::ScriptServer::response(200, "OK", {}, content);
    }
    return testing::ScriptServer::response(404, "Not Found");
  }

  std::atomic<int> gets_{0};
  testing::ScriptServer server_;  // last: it stops before the members it uses go
};

TEST(Robustness, SigtermDuringAFrozenDownloadExitsAndTheNextPassCompletes) {
  FrozenDownloadDrive drive;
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
  ASSERT_TRUE(wait_until([&] { return drive.gets() >= 1; }, std::chrono::seconds(30)))
      << testing::read_file(root + "/instance.log");

  // The download never ends by itself (the stall time is a minute): SIGTERM must end the pass.
  // terminate() kills the instance when it has not exited by its own deadline, and then
  // answers -1.
  EXPECT_EQ(instance.terminate(), 0) << testing::read_file(root + "/instance.log");

  // The next pass, here in-process, brings the whole file down.
  auto result = run_process({ombrix_executable(), "call", "sync_now"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(testing::read_file(folder + "/lent.txt"), FrozenDownloadDrive::kContent);
}

TEST(Robustness, InProcessSyncNowReportsTheRefusedPassAndTheStatusOutlivesTheProcess) {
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

  auto result = run_process({ombrix_executable(), "call", "sync_now"});
  EXPECT_EQ(result.exit_code, 1) << result.out;
  auto error = nlohmann::json::parse(result.err, nullptr, false);
  ASSERT_TRUE(error.is_object()) << result.err;
  EXPECT_EQ(error["code"], "read_only") << result.err;

  // No instance runs: the status is the last pass's, not "disabled".
  auto status = call("get_sync_status", nlohmann::json::object());
  EXPECT_EQ(status["phase"], "error") << status.dump();
  EXPECT_NE(status["message"].get<std::string>().find("lecture seule"), std::string::npos)
      << status.dump();
}

}  // namespace
}  // namespace ombrix
