// Streams a large file up to the development vault and back down, and reports the throughput of
// each direction and how much the process's peak memory grew (getrusage ru_maxrss), which stays
// small whatever the size since neither direction holds the file.
//
//   webdav_stream_bench [MiB]    (default 512)
//
// Starts its own vault on loopback and stops it at exit; the file is written to a temporary
// folder and removed afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "webdav/client.hpp"
#include "webdav/stream_pattern.hpp"

namespace {

namespace vt = ombrix::testing;
using Clock = std::chrono::steady_clock;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  if (size_mib == 0) {
    std::fprintf(stderr, "usage: webdav_stream_bench [MiB]\n");
    return 2;
  }
  const std::uint64_t size = size_mib << 20;
  ombrix::log::set_console(false);

  const vt::Vault& vault = vt::vault();
  auto client = ombrix::webdav::WebDavClient::create(vault.webdav_url, vault.username, vault.token);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().message().c_str());
    return 1;
  }
  vt::TempDir dir;
  const std::filesystem::path local = dir / "bench.bin";
  if (!vt::write_pattern_file(local, size)) {
    std::fprintf(stderr, "cannot write %s\n", local.c_str());
    return 1;
  }
  const std::string remote = vault.writable_zone + "/webdav-stream-bench.bin";
  const std::uint64_t baseline = vt::peak_rss_bytes();

  const auto up_start = Clock::now();
  const ombrix::Status put = client->put(remote, local);
  const double up_seconds = seconds_since(up_start);
  std::filesystem::remove(local);
  if (!put) {
    std::fprintf(stderr, "PUT: %s\n", put.error().message().c_str());
    return 1;
  }

  vt::PatternChecker checker;
  ombrix::webdav::ResponseHandler handler;
  handler.on_chunk = [&checker](std::string_view chunk) {
    checker.take(chunk);
    return ombrix::ok();
  };
  const auto down_start = Clock::now();
  auto got = client->get(remote, handler);
  const double down_seconds = seconds_since(down_start);
  vt::remove_remote(remote);
  if (!got) {
    std::fprintf(stderr, "GET: %s\n", got.error().message().c_str());
    return 1;
  }

  const std::uint64_t growth = vt::peak_rss_bytes() - baseline;
  std::printf("file            %8.0f MiB\n", mib(size));
  std::printf("upload          %8.1f MiB/s (%.2f s)\n", mib(size) / up_seconds, up_seconds);
  std::printf("download        %8.1f MiB/s (%.2f s)\n", mib(size) / down_seconds, down_seconds);
  std::printf("bytes intact    %8s\n", checker.intact() && checker.size() == size ? "yes" : "NO");
  std::printf("peak RSS growth %8.1f MiB (peak %.1f MiB)\n", mib(growth),
              mib(vt::peak_rss_bytes()));
  return checker.intact() && checker.size() == size ? 0 : 1;
}
