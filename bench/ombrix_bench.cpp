// The speed and memory figures of the sync engine, each beside its yardstick, against the
// development vault on loopback. Every figure is run `reps` times (the big file's `big-reps`
// times), ours and the yardstick interleaved (the order swapped at each repetition), and printed as
// the ratio ours ÷ yardstick (min / median), with the drive requests each sent and the peak RSS of
// the process while it ran.
//
//   ombrix_bench [--files N] [--folders N] [--reps N] [--big-mib N] [--big-reps N]
//                [--rss-files N] [--rss-folders N] [--label TEXT] [--memory-only 1] [--delay-ms N]
//                [--show-runs 1] [--tls 1] [--rclone 0]
//
//   first download   a first pass over N files of 1-4 KiB in M folders, against a loop that walks
//                    the zone one PROPFIND at a time and GETs each file on one connection, and
//                    against `rclone copy --transfers 4 --checkers 8` into an empty folder
//   no-change pass   a pass that finds nothing to do, against the sequential walk alone and
//                    against rclone copying again into the folder it filled; and the
//                    walk with kWalkConnections listings in flight against the sequential one;
//                    then the same pass and walk listing the zone in one answer (PROPFIND
//                    "Depth: infinity", which this benchmark's vault allows) against the pass
//                    listing folder by folder and the sequential walk
//   big file         a pass that uploads (then one that downloads) one big file, against curl
//                    (and the download also against curl followed by fdatasync of its file)
//   peak memory      the peak RSS of a first pass and of a no-change pass over rss-files files
//
// Peak RSS is the process's high-water mark (VmHWM), reset before each run through
// /proc/self/clear_refs. Requests are counted from the client's log lines "{METHOD URL} →"; an
// external program's (curl, rclone) from the lines the drive's access log gained while it ran.
// Each line also prints the round-trip limit: the round trip times (the depth of the tree + 1),
// the least a client that lists each level in one round trip could take. The round trip is
// measured on the drive's port (TCP connects; netem delays them), plus twice --delay-ms.
// With --tls 1 the vault serves the drive over HTTPS with HTTP/2 (dev/vault/vault start --tls):
// the client trusts its authority through OMBRIX_CA_FILE, curl through --cacert, rclone through
// --ca-cert. rclone (when installed; --rclone 0 leaves it out) reads the account from a
// configuration file of its own in the temporary folder, its password obscured by
// `rclone obscure`.
// With --delay-ms N, all drive traffic (ours and the yardsticks', curl's too) goes through a
// relay on loopback that delays every byte by N ms each way (DelayRelay, in a child process of
// its own so that its queued bytes count in no peak RSS): bench/run uses it for the 20 ms round
// trip when the kernel has no netem. Setting up and clearing the trees bypasses HTTP.
// Run through bench/run, which builds the Release binary and isolates HOME and XDG folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "config/config.hpp"
#include "delay_relay.hpp"
#include "pass_bench.hpp"
#include "platform/linux/allocator.hpp"
#include "state/state_db.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/pass.hpp"
#include "sync/remote_walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = ombrix::testing;
using Clock = std::chrono::steady_clock;
using ombrix::bench::default_pass_context;
using ombrix::webdav::RemoteEntry;
using ombrix::webdav::WebDavClient;

struct Options {
  unsigned files = 10000;
  unsigned folders = 1000;
  unsigned reps = 5;
  unsigned big_mib = 1024;  // 0: skip
  // The big file's figures wait on the disk, whose pace on a virtual machine comes and goes: more
  // repetitions keep a few slow runs out of the median. They are cheap beside the tree's.
  unsigned big_reps = 7;
  unsigned rss_files = 100000;  // 0: skip
  unsigned rss_folders = 10000;
  std::string label = "loopback";
  bool memory_only = false;  // only the peak memory figure (a fresh process gives a clean mark)
  unsigned delay_ms = 0;     // each way, through a DelayRelay; 0: straight to the vault
  bool show_runs = false;    // also print each repetition's seconds, ours and the yardsticks'
  bool tls = false;          // the drive over HTTPS with HTTP/2 (the vault's --tls)
  bool rclone = true;        // rclone copy as a yardstick, when installed
};

// A DelayRelay in a child process, forked before the benchmark starts any thread. The child
// waits for the server's port on a pipe, answers the relay's port on another, and stops its
// relay and exits when the first pipe closes (on destruction, or when this process dies).
class RelayProcess {
 public:
  explicit RelayProcess(std::chrono::milliseconds delay) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      int server_port = 0;
      if (read_int(to_child[0], server_port)) {
        ombrix::bench::DelayRelay relay(server_port, delay);
        const int port = relay.port();
        if (::write(from_child[1], &port, sizeof port) == sizeof port) {
          char byte;
          while (::read(to_child[0], &byte, 1) > 0) {
          }
        }
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
  }
  ~RelayProcess() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Starts the relay in front of 127.0.0.1:server_port; answers its port, 0 on failure.
  int start(int server_port) {
    int port = 0;
    if (child_ <= 0 || ::write(to_child_, &server_port, sizeof server_port) != sizeof server_port ||
        !read_int(from_child_, port))
      return 0;
    return port;
  }

 private:
  static bool read_int(int fd, int& value) {
    return ::read(fd, &value, sizeof value) == sizeof value;
  }

  pid_t child_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

std::atomic<std::uint64_t> requests{0};

// The drive's access log (one line per request answered) and how far served_requests() read it.
fs::path access_log;
std::streamoff access_log_read = 0;

// The requests the drive answered since the last call: the lines its access log gained.
std::uint64_t served_requests() {
  std::ifstream log(access_log, std::ios::binary);
  if (!log) return 0;
  log.seekg(access_log_read);
  std::uint64_t lines = 0;
  char buffer[1 << 16];
  while (log.read(buffer, sizeof buffer) || log.gcount() > 0) {
    lines += static_cast<std::uint64_t>(std::count(buffer, buffer + log.gcount(), '\n'));
    access_log_read += log.gcount();
  }
  return lines;
}

// The round trip to the drive in seconds (measure_round_trip): compare() prints each figure's
// round-trip limit from it.
double round_trip = 0;

// Gives freed heap back first, so that the mark starts from what is live, not from what an
// earlier figure left in the allocator's free lists.
void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// A line of /proc/self/status in MiB ("VmHWM:", "VmRSS:").
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + length, nullptr) / 1024.0;
  }
  return 0;
}

double peak_rss_mib() { return status_mib("VmHWM:"); }

// One measured run.
struct Run {
  double seconds = 0;
  std::uint64_t requests = 0;
  std::uint64_t served = 0;  // the requests the drive's access log gained (any client's)
  double peak_mib = 0;
  double start_mib = 0;  // the RSS the run started from (the program, its libraries, caches)
  bool ok = true;
};

// Where a run puts the tree of the run before it: removed between runs, not while one is timed.
fs::path discarded_trees;

// Moves a tree out of the way at once; measure() removes it before the next run.
void discard(const fs::path& tree) {
  static unsigned count = 0;
  std::error_code ec;
  fs::create_directories(discarded_trees, ec);
  fs::rename(tree, discarded_trees / std::to_string(++count), ec);
  if (ec) fs::remove_all(tree, ec);
}

Run measure(const std::function<bool()>& work) {
  // What earlier runs wrote or removed is written back now, not by the first sync of the run
  // measured, which would otherwise pay for the yardstick's files.
  fs::remove_all(discarded_trees);
  ::sync();
  requests = 0;
  served_requests();
  reset_peak_rss();
  Run run;
  run.start_mib = status_mib("VmRSS:");
  const auto start = Clock::now();
  run.ok = work();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.requests = requests.load();
  run.served = served_requests();
  run.peak_mib = peak_rss_mib();
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Whether compare() also prints each repetition's seconds, in the order they ran: for telling a
// noisy machine from a slow run (--show-runs).
bool show_runs = false;

std::string run_seconds(const std::vector<Run>& runs) {
  std::string text;
  for (const Run& run : runs) text += fmt::format(" {:.2f}", run.seconds);
  return text;
}

// An external program's yardstick (its name starts with the program's): it sends through no
// client of ours and has its own memory.
bool is_external(const std::string& yardstick) {
  return yardstick.starts_with("curl") || yardstick.starts_with("rclone");
}

// Runs ours and each yardstick `reps` times, interleaved, and prints one line per yardstick, with
// the round-trip limit of a tree `depth` folders deep (the files in the deepest: depth 1 for
// files in folders of the zone, 0 for files at its top).
void compare(const std::string& figure, unsigned depth, unsigned reps,
             const std::function<bool()>& ours,
             const std::vector<std::pair<std::string, std::function<bool()>>>& yardsticks) {
  std::vector<Run> our_runs;
  std::vector<std::vector<Run>> their_runs(yardsticks.size());
  for (unsigned rep = 0; rep < reps; ++rep) {
    const auto run_theirs = [&] {
      for (std::size_t y = 0; y < yardsticks.size(); ++y)
        their_runs[y].push_back(measure(yardsticks[y].second));
    };
    if (rep % 2) run_theirs();
    our_runs.push_back(measure(ours));
    if (rep % 2 == 0) run_theirs();
  }
  for (std::size_t y = 0; y < yardsticks.size(); ++y) {
    std::vector<double> ratios;
    bool ok = true;
    for (unsigned rep = 0; rep < reps; ++rep) {
      ok = ok && our_runs[rep].ok && their_runs[y][rep].ok;
      ratios.push_back(our_runs[rep].seconds / their_runs[y][rep].seconds);
    }
    std::vector<double> ours_s, theirs_s;
    for (const Run& r : our_runs) ours_s.push_back(r.seconds);
    for (const Run& r : their_runs[y]) theirs_s.push_back(r.seconds);
    const std::string theirs =
        is_external(yardsticks[y].first)
            ? fmt::format("{:6} req (own process)", their_runs[y].back().served)
            : fmt::format("{:6} req {:6.1f} MiB", their_runs[y].back().requests,
                          their_runs[y].back().peak_mib);
    // On loopback (a round trip under a millisecond) the limit says nothing: n/a.
    const double limit = round_trip * (depth + 1);
    const std::string limit_text = round_trip < 0.001
                                       ? std::string("limit n/a (loopback)")
                                       : fmt::format("limit {:.3f} s = {} x RTT (ours {:.1f}x)",
                                                     limit, depth + 1, median(ours_s) / limit);
    std::printf(
        "%-32s vs %-38s ratio %5.2f / %5.2f (min/median)  ours %7.2f s %6llu req %6.1f MiB  "
        "theirs %7.2f s %s  %s%s\n",
        figure.c_str(), yardsticks[y].first.c_str(),
        *std::min_element(ratios.begin(), ratios.end()), median(ratios), median(ours_s),
        static_cast<unsigned long long>(our_runs.back().requests), our_runs.back().peak_mib,
        median(theirs_s), theirs.c_str(), limit_text.c_str(), ok ? "" : "  (A RUN FAILED)");
    if (show_runs) {
      std::printf("    each run, ours:%s  theirs:%s\n", run_seconds(our_runs).c_str(),
                  run_seconds(their_runs[y]).c_str());
    }
    std::fflush(stdout);
  }
}

// Files of 1-4 KiB (sizes spread evenly), spread evenly over the folders, written straight into
// the served tree.
bool generate_tree(const fs::path& zone_dir, unsigned files, unsigned folders) {
  for (unsigned f = 0; f < folders; ++f) {
    std::error_code ec;
    fs::create_directories(zone_dir / fmt::format("dossier-{:05}", f), ec);
    if (ec) return false;
  }
  std::string bytes(4096, 'o');
  for (unsigned i = 0; i < files; ++i) {
    const fs::path file =
        zone_dir / fmt::format("dossier-{:05}", i % folders) / fmt::format("fichier-{:06}.txt", i);
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), 1024 + (i * 7919) % 3073);
    if (!out) return false;
  }
  return true;
}

// A pass in a fresh sync root and state database under `dir`.
bool fresh_pass(const WebDavClient& client, const vt::Vault& vault, const std::string& zone,
                const fs::path& dir, bool whole_tree = false) {
  discard(dir);
  fs::create_directories(dir / "root");
  auto state = ombrix::state::StateDb::open(dir / "state.db");
  if (!state) return false;
  ombrix::sync::PassContext context =
      default_pass_context(client, vault, zone, dir / "root", *state);
  context.clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  context.depth_infinity_listing = whole_tree;
  auto summary = ombrix::sync::run_pass(context);
  if (!summary) std::fprintf(stderr, "pass failed: %s\n", summary.error().message().c_str());
  return bool(summary);
}

// The yardstick of a first download: one PROPFIND at a time, then one GET per file, on one
// connection, each file written plainly (no part file, no base, no flush to disk).
bool listing_and_get_loop(const WebDavClient& client, const std::string& zone,
                          const fs::path& dir) {
  discard(dir);
  fs::create_directories(dir);
  std::vector<std::string> stack = {zone};
  while (!stack.empty()) {
    const std::string folder = stack.back();
    stack.pop_back();
    auto children = client.propfind(folder, 1);
    if (!children) return false;
    for (const RemoteEntry& child : *children) {
      const fs::path local = dir / child.path.substr(zone.size() + 1);
      if (child.is_dir) {
        fs::create_directories(local);
        stack.push_back(child.path);
        continue;
      }
      const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ombrix::webdav::ResponseHandler handler;
      handler.on_chunk = [fd](std::string_view chunk) -> ombrix::Status {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
          return ombrix::AppError::other("write");
        return ombrix::ok();
      };
      const bool got = bool(client.get(child.path, handler));
      ::close(fd);
      if (!got) return false;
    }
  }
  return true;
}

bool walk(const WebDavClient& client, const std::string& zone, std::size_t connections,
          bool depth_infinity = false) {
  auto walked = ombrix::sync::walk_remote(
      client, zone, {.connections = connections, .depth_infinity = depth_infinity});
  return walked && !walked->entries.empty() && walked->whole_tree == depth_infinity;
}

// The authority's file of a drive served over TLS; empty over plain HTTP.
std::string ca_file;

// curl with the account's credentials; arguments are ours (no shell input from elsewhere).
bool curl(const vt::Vault& vault, const std::string& args) {
  const std::string trust =
      ca_file.empty() ? std::string() : fmt::format("--cacert '{}' ", ca_file);
  const std::string command = fmt::format("curl -sS -f {}-u '{}:{}' {} >/dev/null", trust,
                                          vault.username, vault.token, args);
  return std::system(command.c_str()) == 0;
}

// The round trip to 127.0.0.1:port in seconds: the median time of a TCP connect (SYN, then
// SYN-ACK), over 21 connects. Netem delays them as it delays the drive's traffic; a relay in
// front of the port would answer them itself, so the relay's delay is added by the caller.
double measure_round_trip(int port) {
  std::vector<double> times;
  for (int i = 0; i < 21; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = Clock::now();
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (connected) times.push_back(seconds);
  }
  return times.empty() ? 0 : median(times);
}

// rclone's configuration file (a remote "vault" of type webdav on the drive), empty when rclone
// is not a yardstick of this run.
fs::path rclone_config;

// Writes rclone's configuration for the account into `dir` (mode 0600), its password obscured by
// `rclone obscure`, which reads it from a file of the same mode (never from its arguments, which
// other users may see); answers why it could not, empty on success.
std::string write_rclone_config(const vt::Vault& vault, const std::string& drive_url,
                                const fs::path& dir) {
  if (std::system("command -v rclone >/dev/null 2>&1") != 0)
    return "rclone is not installed (scripts/setup --bench installs it)";
  const fs::path secret = dir / "rclone-secret";
  const fs::path config = dir / "rclone.conf";
  const mode_t previous = ::umask(077);
  {
    std::ofstream out(secret, std::ios::binary);
    out << vault.token;
  }
  std::string obscured;
  if (FILE* pipe = ::popen(fmt::format("rclone obscure - <'{}'", secret.string()).c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) obscured += buffer;
    if (::pclose(pipe) != 0) obscured.clear();
  }
  fs::remove(secret);
  while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r'))
    obscured.pop_back();
  if (!obscured.empty()) {
    std::ofstream out(config, std::ios::binary);
    out << fmt::format("[vault]\ntype = webdav\nurl = {}\nvendor = other\nuser = {}\npass = {}\n",
                       drive_url, vault.username, obscured);
  }
  ::umask(previous);
  if (obscured.empty()) return "rclone obscure failed";
  rclone_config = config;
  return {};
}

// `rclone copy --transfers 4 --checkers 8` of a drive folder into a local one (what users pick
// instead of a sync client): a first copy when `into` is empty, a comparison of sizes and dates
// that copies nothing when it holds the last copy.
bool rclone_copy(const std::string& drive_folder, const fs::path& into) {
  const std::string trust =
      ca_file.empty() ? std::string() : fmt::format(" --ca-cert '{}'", ca_file);
  const std::string command =
      fmt::format("rclone copy --transfers 4 --checkers 8 -q --config '{}'{} 'vault:{}' '{}'",
                  rclone_config.string(), trust, drive_folder.substr(1), into.string());
  return std::system(command.c_str()) == 0;
}

bool write_big_file(const fs::path& path, std::uint64_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::uint64_t m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i < block.size(); i += 64) block[i] = static_cast<char>(m + i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return bool(out);
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    const auto number = [&] {
      return static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    };
    if (name == "--files")
      options.files = number();
    else if (name == "--folders")
      options.folders = number();
    else if (name == "--reps")
      options.reps = number();
    else if (name == "--big-mib")
      options.big_mib = number();
    else if (name == "--big-reps")
      options.big_reps = number();
    else if (name == "--rss-files")
      options.rss_files = number();
    else if (name == "--rss-folders")
      options.rss_folders = number();
    else if (name == "--label")
      options.label = value;
    else if (name == "--memory-only")
      options.memory_only = value == "1";
    else if (name == "--delay-ms")
      options.delay_ms = number();
    else if (name == "--show-runs")
      options.show_runs = value == "1";
    else if (name == "--tls")
      options.tls = value == "1";
    else if (name == "--rclone")
      options.rclone = value == "1";
    else
      return false;
  }
  return options.files > 0 && options.folders > 0 && options.reps > 0 && options.big_reps > 0 &&
         (options.rss_files == 0 || options.rss_folders > 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(
        stderr,
        "usage: ombrix_bench [--files N] [--folders N] [--reps N] [--big-mib N] [--big-reps N] "
        "[--rss-files N] [--rss-folders N] [--label TEXT] [--memory-only 1] "
        "[--delay-ms N] [--show-runs 1] [--tls 1] [--rclone 0]\n");
    return 2;
  }
  show_runs = options.show_runs;
  // The allocator set up as the program sets it up.
  ombrix::platform::linux_impl::keep_large_buffers_out_of_the_heap();
  // Forked first, while this process has a single thread.
  std::optional<RelayProcess> relay;
  if (options.delay_ms > 0) relay.emplace(std::chrono::milliseconds(options.delay_ms));
  ombrix::log::set_console(false);
  ombrix::log::set_level(ombrix::log::Level::Debug);  // successful reads are debug records
  const int counter = ombrix::log::add_sink(
      [](ombrix::log::Level, std::string_view target, std::string_view message) {
        if (target == ombrix::log::kWebdav && message.find(" → ") != std::string_view::npos)
          ++requests;
      });

  // The one-answer listing's figures need a drive that allows it; the others do not ask for it.
  vt::use_vault_options({.depth_infinity = true, .tls = options.tls});
  const vt::Vault& vault = vt::vault();
  if (vault.webdav_url.empty()) {
    std::fprintf(stderr, "the development vault did not start\n");
    return 1;
  }
  access_log = fs::path(vt::vault_setting("VAULT_DIR")) / "logs" / "access.log";
  if (options.tls) {
    ca_file = vt::vault_setting("CA_FILE");
    if (ca_file.empty() || !vault.webdav_url.starts_with("https://")) {
      std::fprintf(stderr, "the vault started with --tls serves no HTTPS (CA_FILE, WEBDAV_URL)\n");
      return 1;
    }
    // Read when the client is made.
    ::setenv("OMBRIX_CA_FILE", ca_file.c_str(), 1);
  }
  // Every request of every figure goes to drive_url: the vault, or the relay in front of it (the
  // same scheme and host, so that a certificate still names it; the relay forwards bytes).
  const std::size_t port_colon = vault.webdav_url.rfind(':');
  const int drive_port = std::atoi(vault.webdav_url.c_str() + port_colon + 1);
  std::string drive_url = vault.webdav_url;
  if (relay) {
    const int port = relay->start(drive_port);
    if (port == 0) {
      std::fprintf(stderr, "the delaying relay did not start\n");
      return 1;
    }
    drive_url = fmt::format("{}:{}", vault.webdav_url.substr(0, port_colon), port);
  }
  round_trip = measure_round_trip(drive_port) + 2 * options.delay_ms / 1000.0;
  auto client = WebDavClient::create(drive_url, vault.username, vault.token);
  if (!client) {
    std::fprintf(stderr, "client of the drive: %s\n", client.error().message().c_str());
    return 1;
  }
  vt::TempDir dir;
  const std::string no_rclone = options.rclone ? write_rclone_config(vault, drive_url, dir.path())
                                               : std::string("left out (--rclone 0)");
  discarded_trees = dir / "discarded";
  const auto zone_dir = [&](const std::string& zone) { return vault.dav_root / zone.substr(1); };
  if (!options.memory_only) {
    std::printf(
        "== %s, %s: %u files in %u folders, %u repetitions (the big file: %u)%s; round trip "
        "%.2f ms ==\n",
        options.label.c_str(), options.tls ? "HTTPS (HTTP/2 offered)" : "HTTP/1.1", options.files,
        options.folders, options.reps, options.big_reps,
        relay ? fmt::format(", through a relay adding {} ms each way", options.delay_ms).c_str()
              : "",
        round_trip * 1000);
    if (!no_rclone.empty()) std::printf("rclone yardstick skipped: %s\n", no_rclone.c_str());

    // First download and no-change pass.
    const std::string zone = vault.writable_zone + "/bench-tree";
    vt::remove_remote(zone);
    vt::make_remote_folder(zone);
    if (!generate_tree(zone_dir(zone), options.files, options.folders)) return 1;
    // The files lie in folders of the zone: one level of folders.
    constexpr unsigned kTreeDepth = 1;
    std::vector<std::pair<std::string, std::function<bool()>>> first_yardsticks = {
        {"one-connection PROPFIND+GET loop",
         [&] { return listing_and_get_loop(*client, zone, dir / "loop"); }}};
    const std::string rclone_name = "rclone copy --transfers 4 --checkers 8";
    if (!rclone_config.empty()) {
      first_yardsticks.emplace_back(rclone_name, [&] {
        discard(dir / "rclone");
        return rclone_copy(zone, dir / "rclone");
      });
    }
    compare(
        fmt::format("first download, {} files", options.files), kTreeDepth, options.reps,
        [&] { return fresh_pass(*client, vault, zone, dir / "pass"); }, first_yardsticks);
    fs::remove_all(dir / "loop");
    // The same first download with the zone listed in one answer (the program's default where
    // the drive allows it); the folder-by-folder pass above starts its downloads during the walk.
    compare("first download, depth infinity", kTreeDepth, options.reps,
            [&] { return fresh_pass(*client, vault, zone, dir / "pass", true); },
            {{"first download, depth 1",
              [&] { return fresh_pass(*client, vault, zone, dir / "pass"); }}});

    // The last first-download left a synced root: passes over it find nothing to do.
    auto state = ombrix::state::StateDb::open(dir / "pass" / "state.db");
    if (!state) return 1;
    const ombrix::sync::PassContext settled =
        default_pass_context(*client, vault, zone, dir / "pass" / "root", *state);
    std::vector<std::pair<std::string, std::function<bool()>>> no_change_yardsticks = {
        {"sequential walk", [&] { return walk(*client, zone, 1); }}};
    // rclone's own no-change copy: again into the folder its last first copy filled.
    if (!rclone_config.empty() && fs::exists(dir / "rclone")) {
      no_change_yardsticks.emplace_back("rclone copy again, nothing to copy",
                                        [&] { return rclone_copy(zone, dir / "rclone"); });
    }
    compare(
        fmt::format("no-change pass, {} files", options.files), kTreeDepth, options.reps,
        [&] { return bool(ombrix::sync::run_pass(settled)); }, no_change_yardsticks);
    fs::remove_all(dir / "rclone");
    compare(fmt::format("walk, {} listings at once", ombrix::sync::kWalkConnections), kTreeDepth,
            options.reps, [&] { return walk(*client, zone, ombrix::sync::kWalkConnections); },
            {{"sequential walk", [&] { return walk(*client, zone, 1); }}});
    // The zone in one answer (the setting depthInfinityListing, on by default).
    ombrix::sync::PassContext settled_whole = settled;
    settled_whole.depth_infinity_listing = true;
    compare("no-change pass, depth infinity", kTreeDepth, options.reps,
            [&] { return bool(ombrix::sync::run_pass(settled_whole)); },
            {{"no-change pass, depth 1", [&] { return bool(ombrix::sync::run_pass(settled)); }},
             {"sequential walk", [&] { return walk(*client, zone, 1); }}});
    compare("walk, depth infinity", kTreeDepth, options.reps,
            [&] { return walk(*client, zone, ombrix::sync::kWalkConnections, true); },
            {{"sequential walk", [&] { return walk(*client, zone, 1); }}});
    fs::remove_all(dir / "pass");
    vt::remove_remote(zone);

    // One big file each way.
    if (options.big_mib > 0) {
      const std::string up_zone = vault.writable_zone + "/bench-big";
      const fs::path source = dir / "big.bin";
      if (!write_big_file(source, options.big_mib)) return 1;
      const std::string name = fmt::format("big {} MiB", options.big_mib);
      // The file lies at the top of its zone: depth 0.
      compare(name + " upload", 0, options.big_reps,
              [&] {
                vt::remove_remote(up_zone);
                vt::make_remote_folder(up_zone);
                discard(dir / "up");
                fs::create_directories(dir / "up" / "root");
                fs::create_hard_link(source, dir / "up" / "root" / "big.bin");
                auto db = ombrix::state::StateDb::open(dir / "up" / "state.db");
                if (!db) return false;
                ombrix::sync::PassContext up =
                    default_pass_context(*client, vault, up_zone, dir / "up" / "root", *db);
                up.clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
                auto summary = ombrix::sync::run_pass(up);
                return summary && summary->uploaded == 1;
              },
              {{"curl -T", [&] {
                  vt::remove_remote(up_zone);
                  vt::make_remote_folder(up_zone);
                  return curl(vault, fmt::format("-T '{}' '{}{}/big.bin'", source.string(),
                                                 drive_url, up_zone));
                }}});
      // Our download is on the disk when the pass ends; curl's may still be in memory. The
      // second yardstick makes curl's file durable too, as the pass does.
      const auto curl_download = [&] {
        return curl(vault, fmt::format("-o '{}' '{}{}/big.bin'", (dir / "curl.bin").string(),
                                       drive_url, up_zone));
      };
      const auto curl_download_durably = [&] {
        if (!curl_download()) return false;
        const int fd = ::open((dir / "curl.bin").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool synced = ::fdatasync(fd) == 0;
        ::close(fd);
        return synced;
      };
      compare(name + " download", 0, options.big_reps,
              [&] { return fresh_pass(*client, vault, up_zone, dir / "down"); },
              {{"curl -o", curl_download}, {"curl -o, then fdatasync", curl_download_durably}});
      fs::remove_all(dir / "up");
      fs::remove_all(dir / "down");
      fs::remove(dir / "curl.bin");
      fs::remove(source);
      vt::remove_remote(up_zone);
    }
  }

  // Peak memory of passes over a large tree.
  if (options.rss_files > 0) {
    const std::string big_zone = vault.writable_zone + "/bench-memory";
    vt::remove_remote(big_zone);
    vt::make_remote_folder(big_zone);
    if (!generate_tree(zone_dir(big_zone), options.rss_files, options.rss_folders)) return 1;
    const Run first = measure([&] { return fresh_pass(*client, vault, big_zone, dir / "mem"); });
    auto db = ombrix::state::StateDb::open(dir / "mem" / "state.db");
    if (!db) return 1;
    const ombrix::sync::PassContext again =
        default_pass_context(*client, vault, big_zone, dir / "mem" / "root", *db);
    const Run none = measure([&] { return bool(ombrix::sync::run_pass(again)); });
    ombrix::sync::PassContext again_whole = again;
    again_whole.depth_infinity_listing = true;
    const Run none_whole = measure([&] { return bool(ombrix::sync::run_pass(again_whole)); });
    const Run walked = measure([&] { return walk(*client, big_zone, 1); });
    const Run walked_whole =
        measure([&] { return walk(*client, big_zone, ombrix::sync::kWalkConnections, true); });
    for (const auto& [what, run] :
         {std::pair{"first pass", first}, std::pair{"no-change pass", none},
          std::pair{"no-change, depth infinity", none_whole},
          std::pair{"sequential walk alone", walked},
          std::pair{"walk, depth infinity", walked_whole}}) {
      std::printf(
          "peak RSS, %u files in %u folders, %-26s %7.1f MiB (from %5.1f)  %7.2f s %7llu req%s\n",
          options.rss_files, options.rss_folders, what, run.peak_mib, run.start_mib, run.seconds,
          static_cast<unsigned long long>(run.requests), run.ok ? "" : "  (FAILED)");
    }
    fs::remove_all(dir / "mem");
    vt::remove_remote(big_zone);
  }
  ombrix::log::remove_sink(counter);
  return 0;
}
