// The probe that tells whether a drive honours write preconditions, against the real servers:
// Apache and lighttpd refuse a PUT whose If-Match names no version of the file (412); nginx's dav
// module ignores the header and writes.
#include "sync/precondition_probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/dav_servers.hpp"
#include "support/log_capture.hpp"
#include "support/vault.hpp"

namespace ombrix::sync {
namespace {

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

// The cache key is scheme plus authority: the path is dropped, the host is lower-cased, and a port
// is kept only when the URL gives one.
TEST(PreconditionProbe, KeepsAnswersPerSchemeAndAuthority) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://drive.example.org/remote.php/dav", "https://drive.example.org"},
      {"https://Drive.Example.org:8443/dav/", "https://drive.example.org:8443"},
      {"http://127.0.0.1:4242", "http://127.0.0.1:4242"},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_host_of(c.url), c.host) << c.url;
}

// Runs once per test server; SetUp connects a client and makes an empty scratch folder on the
// drive for each run.
class ProbeTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const vault::DavServer& server = vault::dav_server(GetParam());
    ASSERT_FALSE(server.webdav_url.empty());
    Result<webdav::WebDavClient> client =
        webdav::WebDavClient::create(server.webdav_url, server.username, server.password);
    ASSERT_TRUE(client) << client.error().message();
    client_.emplace(*std::move(client));
    // One folder per server name, removed first in case an earlier run left it behind.
    folder_ = vault::vault().writable_zone + "/sonde-" + GetParam();
    vault::remove_remote(folder_);
    vault::make_remote_folder(folder_);
  }
  void TearDown() override {
    // folder_ stays empty when SetUp failed before choosing it, so nothing is removed then.
    if (!folder_.empty()) vault::remove_remote(folder_);
  }

  // The names the drive's folder holds.
  std::vector<std::string> names_in_folder() const {
    std::vector<std::string> names;
    // substr(1) drops the leading slash; joining an absolute path would replace dav_root instead
    // of going below it.
    const fs::path folder = fs::path(vault::vault().dav_root) / folder_.substr(1);
    for (const auto& item : fs::directory_iterator(folder)) {
      names.push_back(item.path().filename().string());
    }
    return names;
  }

  std::optional<webdav::WebDavClient> client_;
  std::string folder_;
};

TEST_P(ProbeTest, FindsWhetherTheServerHonoursIfMatchAndLeavesNothing) {
  // Every server except nginx is expected to honour If-Match.
  const bool expected = GetParam() != "nginx";
  Result<bool> honoured = probe_preconditions(*client_, folder_);
  ASSERT_TRUE(honoured) << honoured.error().message();
  EXPECT_EQ(*honoured, expected);
  EXPECT_TRUE(names_in_folder().empty()) << "the scratch file was left";

  // Kept for the host: a second question sends nothing.
  Result<bool> first = drive_honours_preconditions(*client_, folder_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, expected);
  ::ombrix::testing::ScopedLogLevel level(log::Level::Debug);
  ::ombrix::testing::LogCapture log;
  // With debug logging captured, the second answer must come from the kept value: no line
  // containing " → " may be logged.
  Result<bool> again = drive_honours_preconditions(*client_, folder_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, expected);
  EXPECT_TRUE(log.matching(" → ").empty()) << "the answer was not kept";
  EXPECT_TRUE(names_in_folder().empty());
}

// The server name becomes the instance's test name.
INSTANTIATE_TEST_SUITE_P(Servers, ProbeTest, ::testing::ValuesIn(vault::dav_server_names()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
}  // namespace ombrix::sync
