// Times a sync pass downloading one file under a download limit, as the settings'
// maxDownloadKiBps sets it: 16 MiB at 1,024 KiB/s take about 16 s (15 to 18 s expected: a tenth
// of a second's worth goes at once, then the limit holds; the listing and the file's sync to disk
// add a little).
//
//   bandwidth_bench [MiB [KiB/s]]    (default 16 MiB at 1024 KiB/s)
//
// Starts its own vault on loopback and stops it at exit. The file is written straight into the
// vault's served folder under "/Famille/bandwidth-bench"; the sync root and the state database go
// to a temporary folder; both are removed afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "pass_bench.hpp"
#include "sync/pass.hpp"
#include "webdav/bandwidth.hpp"
#include "webdav/stream_pattern.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoSink final : public ombrix::sync::SyncSink {
 public:
  void on_activity(const ombrix::sync::Activity&) override {}
  void on_progress(const ombrix::sync::Progress&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const long limit_kibps = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1024;
  if (size_mib == 0 || limit_kibps < 1 || limit_kibps > 10'000'000) {
    std::fprintf(stderr, "usage: bandwidth_bench [MiB [KiB/s]]\n");
    return 2;
  }
  ombrix::log::set_console(false);

  const auto bench = ombrix::bench::PassBench::set_up("bandwidth-bench");
  if (!bench) return 1;
  const fs::path served = bench->served_zone() / "limite.bin";
  if (!ombrix::testing::write_pattern_file(served, size_mib << 20)) {
    std::fprintf(stderr, "cannot write %s\n", served.c_str());
    return 1;
  }
  auto limits = std::make_shared<ombrix::webdav::TransferLimits>();
  limits->set(static_cast<int>(limit_kibps), std::nullopt);
  const ombrix::sync::PassContext context =
      bench->context(bench->client().with_limits(limits), std::make_shared<NoSink>());

  const auto start = Clock::now();
  const auto summary = ombrix::sync::run_pass(context);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!summary) {
    std::fprintf(stderr, "pass failed: %s\n", summary.error().message().c_str());
    return 1;
  }
  const double expected = static_cast<double>(size_mib * 1024) / static_cast<double>(limit_kibps);
  std::printf("download of %llu MiB at %ld KiB/s: %.2f s (%.0f KiB/s; the limit alone: %.1f s)\n",
              static_cast<unsigned long long>(size_mib), limit_kibps, seconds,
              static_cast<double>(size_mib * 1024) / seconds, expected);
  std::error_code ec;
  const bool whole = fs::file_size(bench->root() / "limite.bin", ec) == size_mib << 20 && !ec;
  if (!whole) std::fprintf(stderr, "the downloaded file is not whole\n");
  return whole ? 0 : 1;
}
