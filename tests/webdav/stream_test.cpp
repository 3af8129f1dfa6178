// Transfers are streamed: a 300 MiB file goes up and comes back through the vault while the
// process's peak memory grows by far less than the file. A program of its own, so that no other
// test has raised the peak before it is measured.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "webdav/client.hpp"
#include "webdav/print_error.hpp"
#include "webdav/stream_pattern.hpp"

namespace ombrix::webdav {
namespace {

namespace vt = ::ombrix::testing;

constexpr std::uint64_t kFileSize = 300ull << 20;
constexpr std::uint64_t kAllowedGrowth = 48ull << 20;

TEST(WebDavStreaming, LargeFileUpAndDownInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make RSS meaningless here";
#endif
  const vt::Vault& v = vt::vault();
  auto client = WebDavClient::create(v.webdav_url, v.username, v.token);
  ASSERT_TRUE(client) << client.error().diagnostic();
  vt::TempDir dir;
  const auto local = dir / "big.bin";
  ASSERT_TRUE(vt::write_pattern_file(local, kFileSize));
  const std::string remote = v.writable_zone + "/streaming-test.bin";

  // Warm up (libcurl, the connection, the log) with a small transfer, then take the baseline.
  vt::write_file(dir / "small.bin", "small");
  ASSERT_TRUE(client->put(v.writable_zone + "/streaming-small.bin", dir / "small.bin"));
  vt::remove_remote(v.writable_zone + "/streaming-small.bin");
  const std::uint64_t baseline = vt::peak_rss_bytes();

  std::uint64_t sent = 0;
  const Status put =
      client->put(remote, local, [&](std::string_view chunk) { sent += chunk.size(); });
  ASSERT_TRUE(put) << put.error().diagnostic();
  EXPECT_EQ(sent, kFileSize);
  std::filesystem::remove(local);

  vt::PatternChecker checker;
  std::optional<std::uint64_t> announced;
  ResponseHandler handler;
  handler.on_response = [&](const Response& response) {
    announced = response.content_length();
    return ok();
  };
  handler.on_chunk = [&](std::string_view chunk) {
    checker.take(chunk);
    return ok();
  };
  auto got = client->get(remote, handler);
  vt::remove_remote(remote);
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(announced, kFileSize);
  EXPECT_EQ(checker.size(), kFileSize);
  EXPECT_TRUE(checker.intact()) << "the bytes that came back differ from those sent";

  const std::uint64_t growth = vt::peak_rss_bytes() - baseline;
  RecordProperty("peak_rss_growth_bytes", std::to_string(growth));
  EXPECT_LT(growth, kAllowedGrowth) << "peak memory grew by " << (growth >> 20) << " MiB for a "
                                    << (kFileSize >> 20) << " MiB file";
}

}  // namespace
}  // namespace ombrix::webdav
