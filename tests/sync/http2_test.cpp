// A sync pass against the development vault over TLS with HTTP/2 offered: the first download of
// a small tree and a pass with nothing to do work as over HTTP/1.1, the drive's answers come over
// HTTP/2 (the vault's connection log), and most of the pass travels as multiplexed streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/vault.hpp"
#include "sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

namespace vault = ::ombrix::testing;

class Http2PassTest : public SyncFixture {
 protected:
  void SetUp() override {
    vault::use_vault_options({.tls = true});
    SyncFixture::SetUp();
  }

  // The connection log's lines of requests below the zone: client port and protocol.
  std::vector<std::pair<std::string, std::string>> zone_requests() const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : vault::vault_connection_log()) {
      if (line.find(" " + zone_) == std::string::npos) continue;
      std::istringstream fields(line);
      std::string port, protocol;
      fields >> port >> protocol;
      found.emplace_back(port, protocol);
    }
    return found;
  }
};

TEST_F(Http2PassTest, FirstDownloadAndANoChangePass) {
  ASSERT_TRUE(vault::vault().webdav_url.starts_with("https://"));
  std::map<std::string, std::string> files;
  for (int folder = 0; folder < 6; ++folder) {
    for (int file = 0; file < 5; ++file) {
      const std::string relative =
          "dossier " + std::to_string(folder) + "/fichier " + std::to_string(file) + ".txt";
      files[relative] = "contenu de " + relative;
    }
  }
  files["Relevés/100 %.txt"] = std::string(3 * 1024 * 1024, 'r');
  for (const auto& [relative, bytes] : files) put_remote(relative, bytes);

  const PassSummary first = pass_ok();
  EXPECT_EQ(first.downloaded, files.size());
  for (const auto& [relative, bytes] : files) {
    ASSERT_TRUE(local_exists(relative)) << relative;
    EXPECT_TRUE(same_bytes(read_local(relative), bytes)) << relative;
  }

  const PassSummary again = pass_ok();
  EXPECT_EQ(
      again.downloaded + again.uploaded + again.removed_local + again.removed_remote + again.moved,
      0u);

  // Every request of the two passes came over HTTP/2; the first ones may each have opened a
  // connection of their own, then the streams share the multiplexer's.
  std::vector<std::pair<std::string, std::string>> requests;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((requests = zone_requests()).size() < files.size() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(requests.size(), files.size());
  std::map<std::string, std::size_t> by_port;
  for (const auto& [port, protocol] : requests) {
    EXPECT_EQ(protocol, "HTTP/2.0");
    ++by_port[port];
  }
  std::size_t busiest = 0;
  for (const auto& [port, count] : by_port) busiest = std::max(busiest, count);
  EXPECT_GT(busiest * 2, requests.size())
      << "most requests travel on one connection (" << by_port.size() << " used)";
}

}  // namespace
}  // namespace ombrix::sync::testing
