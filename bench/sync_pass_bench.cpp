// Times the sync pass against the development vault over a generated tree: a first pass that
// downloads everything, then a pass that finds nothing to do. Reports for each the wall time, the
// drive requests sent (the client logs one "{METHOD URL} → {status}" line per request) and the
// process's peak memory (getrusage ru_maxrss).
//
//   sync_pass_bench [FILES [FOLDERS]]    (default 10000 files in 1000 folders)
//
// Starts its own vault on loopback and stops it at exit. The tree is written straight into the
// vault's served folder under "/Famille/sync-pass-bench", the sync root and the state database
// go to a temporary folder; both are removed afterwards.
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/sync_status.hpp"
#include "base/log.hpp"
#include "pass_bench.hpp"
#include "sync/pass.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class CountingSink final : public ombrix::sync::SyncSink {
 public:
  void on_activity(const ombrix::sync::Activity&) override { ++activities; }
  void on_progress(const ombrix::sync::Progress&) override {}
  std::uint64_t activities = 0;
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Files of a few dozen bytes each, spread evenly over the folders.
bool generate_tree(const fs::path& zone_dir, unsigned files, unsigned folders) {
  for (unsigned f = 0; f < folders; ++f) {
    std::error_code ec;
    fs::create_directories(zone_dir / fmt::format("dossier-{:04}", f), ec);
    if (ec) return false;
  }
  for (unsigned i = 0; i < files; ++i) {
    const fs::path file =
        zone_dir / fmt::format("dossier-{:04}", i % folders) / fmt::format("fichier-{:05}.txt", i);
    std::ofstream out(file, std::ios::binary);
    out << fmt::format("Contenu du fichier {} pour le banc d'essai de la passe.\n", i);
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned files =
      argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 10000;
  const unsigned folders =
      argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1000;
  if (files == 0 || folders == 0) {
    std::fprintf(stderr, "usage: sync_pass_bench [FILES [FOLDERS]]\n");
    return 2;
  }
  ombrix::log::set_console(false);
  ombrix::log::set_level(ombrix::log::Level::Debug);  // a successful request is a debug record
  std::atomic<std::uint64_t> requests{0};
  const int counter = ombrix::log::add_sink(
      [&requests](ombrix::log::Level, std::string_view target, std::string_view message) {
        if (target == ombrix::log::kWebdav && message.find(" → ") != std::string_view::npos) {
          ++requests;
        }
      });

  const auto bench = ombrix::bench::PassBench::set_up("sync-pass-bench");
  if (!bench) return 1;
  const auto generate_start = Clock::now();
  if (!generate_tree(bench->served_zone(), files, folders)) {
    std::fprintf(stderr, "cannot generate the tree in %s\n", bench->served_zone().c_str());
    return 1;
  }
  std::printf("tree: %u files in %u folders, generated in %.2f s\n", files, folders,
              std::chrono::duration<double>(Clock::now() - generate_start).count());
  auto sink = std::make_shared<CountingSink>();
  const ombrix::sync::PassContext context = bench->context(bench->client(), sink);

  int status = 0;
  for (const char* name : {"first pass (full download)", "no-change pass"}) {
    requests = 0;
    sink->activities = 0;
    const auto start = Clock::now();
    const auto summary = ombrix::sync::run_pass(context);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!summary) {
      std::fprintf(stderr, "%s failed: %s\n", name, summary.error().message().c_str());
      status = 1;
      break;
    }
    std::printf("%-28s %8.2f s  %7llu requests  %7llu activities  peak RSS %7.1f MiB  (%s)\n", name,
                seconds, static_cast<unsigned long long>(requests.load()),
                static_cast<unsigned long long>(sink->activities), peak_rss_mib(),
                ombrix::app::summary_line(*summary).c_str());
  }
  ombrix::log::remove_sink(counter);
  return status;
}
