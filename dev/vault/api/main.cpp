// ombrix-vault-api: the development vault's own server, for what Apache cannot be: the desktop
// web API ("/api/drive/desktop") and the device page ("/fr/device"). Listens on 127.0.0.1 only.
// Started and stopped by dev/vault/vault; see dev/vault/README.md.
//
//   ombrix-vault-api seed --state DIR --user NAME   creates the account, prints its first token
//   ombrix-vault-api serve --state DIR [--owner-pid PID]
//   ombrix-vault-api free-port                      prints a loopback port free at this moment
//
// `serve` binds a port chosen by the system and writes it to DIR/run/api.port. With --owner-pid
// it stops the vault's Apache (DIR/run/httpd.pid) and itself when that process ends, so that a
// test program that crashes leaves nothing running. Nothing it logs holds a token.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credentials.hpp"
#include "desktop_api.hpp"
#include "device_page.hpp"
#include "files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrix::vault;

// Serialises log output from the handler threads and the owner-watching thread so that two
// messages never interleave on stderr.
std::mutex log_mutex;

// Prefixes each message with the current UTC time in ISO 8601 form and flushes at once, so that
// output reaches a redirected log even if the process is killed right after.
void log_line(const std::string& line) {
  std::scoped_lock lock(log_mutex);
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct Options {
  std::string command;
  fs::path state;
  std::string user;
  std::optional<pid_t> owner;
};

// Arguments after the command come in key-value pairs. A key without a value, an unknown key or a
// pid that std::stol rejects gives nullopt, which main turns into the usage text. A repeated key
// overwrites the earlier value.
std::optional<Options> read_options(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (key == "--state") {
      // Made absolute against the current directory, so later paths under it do not depend on
      // where the server runs.
      options.state = fs::absolute(value);
    } else if (key == "--user") {
      options.user = value;
    } else if (key == "--owner-pid") {
      try {
        options.owner = static_cast<pid_t>(std::stol(value));
      } catch (...) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int usage() {
  std::fprintf(stderr,
               "usage: ombrix-vault-api seed --state DIR --user NAME\n"
               "       ombrix-vault-api serve --state DIR [--owner-pid PID]\n"
               "       ombrix-vault-api free-port\n");
  // Exit status 2 marks a usage error, apart from the status 1 of runtime failures.
  return 2;
}

// Binds a loopback socket to port zero so that the kernel picks a free port, reads the port back
// with getsockname, prints it and closes the socket. Another process may take the port once it is
// closed.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "free-port: %s\n", std::strerror(errno));
    ::close(fd);
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  ::close(fd);
  return 0;
}

bool process_gone(pid_t pid) {
  // Signal 0 only tests whether the process exists. ESRCH means there is no such process, while
  // another error such as EPERM means it exists, so it is not gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie is gone for our purpose: it holds no port and runs nothing.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // In /proc/PID/stat the state letter follows the command name in parentheses and one space, and
  // searching from the end finds the right ')' even when the name holds one. For "42 (httpd) Z
  // ..." the character at close + 2 is 'Z'. An unreadable file leaves the string empty, so the
  // process counts as running.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Stops the vault's Apache by the pid in its pid file: SIGTERM, then SIGKILL after 10 s.
void stop_apache(const fs::path& state) {
  std::ifstream in(state / "run" / "httpd.pid");
  long pid = 0;
  // A missing or unreadable pid file, or a pid of 1 or below, stops nothing. kill with 0 or a
  // negative pid would signal a process group, and 1 is init.
  if (!(in >> pid) || pid <= 1) return;
  const auto target = static_cast<pid_t>(pid);
  // If SIGTERM cannot be sent, there is nothing to wait for.
  if (::kill(target, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Rechecked every 50 ms. Only a process still alive after the 10-second deadline gets SIGKILL.
  while (!process_gone(target) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!process_gone(target)) ::kill(target, SIGKILL);
}

// Waits until `owner` ends (or `done` is set), then stops Apache and the server.
void watch_owner(pid_t owner, const fs::path& state, httplib::Server& server,
                 const std::atomic<bool>& done) {
  // A pidfd becomes readable when the process ends, so poll waits on it with a 200 ms timeout.
  // When pidfd_open fails, the loop probes with process_gone every 200 ms instead. Either way
  // `done` is rechecked every 200 ms or so, which bounds how long serve waits when it joins this
  // thread.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  while (!done.load()) {
    bool gone = false;
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      // A poll error or a timeout counts as the process still running.
      gone = ::poll(&entry, 1, 200) > 0;
    } else {
      gone = process_gone(owner);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (gone) {
      log_line("le processus " + std::to_string(owner) + " est terminé : arrêt du coffre");
      stop_apache(state);
      // Stopping the server makes listen_after_bind return in serve, which then ends the other
      // threads.
      server.stop();
      break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

// The scheme matches in any letter case, so "BEARER abc \t" gives "abc". Trailing spaces and tabs
// are trimmed, leading ones after the scheme are kept, and an all-blank token gives an empty
// string. A header of seven characters or fewer, such as "Bearer " alone, gives no token, and so
// does any other scheme.
std::optional<std::string> bearer_token(const httplib::Request& request) {
  const std::string header = request.get_header_value("Authorization");
  static constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return std::nullopt;
  }
  std::string token = header.substr(kScheme.size());
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  return token;
}

void send_html(httplib::Response& response, int status, const std::string& html) {
  response.status = status;
  response.set_content(html, "text/html; charset=utf-8");
}

int serve(const Options& options) {
  auto credentials = Credentials::load(options.state);
  // Without a loaded account, nothing is bound and no pid or port file is written.
  if (!credentials) {
    std::fprintf(stderr, "serve: %s\n", credentials.error().c_str());
    return 1;
  }
  // account, space and api are locals that the route lambdas capture by reference. They stay valid
  // because serve does not return until listen_after_bind has finished.
  Credentials& account = **credentials;
  const SpaceInfo space = seeded_space();

  // Termination signals are taken by one thread with sigwait, which stops the server cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // The mask is set before any other thread starts, and new threads inherit it. So no thread is
  // interrupted by these signals, and only sigwait in signal_thread receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server server;
  // A non-positive result means binding failed.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "serve: écoute sur 127.0.0.1 impossible\n");
    return 1;
  }
  const std::string app_url = "http://127.0.0.1:" + std::to_string(port);
  DesktopApi api(account, options.state, app_url, now_seconds());

  // Any exception thrown by a handler becomes a 500 with a fixed JSON body, whatever the exception
  // was.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content("{\"error\":\"erreur interne\"}", "application/json; charset=utf-8");
      });

  server.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok\n", "text/plain; charset=utf-8");
  });

  server.Get("/", [&space](const httplib::Request&, httplib::Response& response) {
    send_html(response, 200, message_page("Coffre de développement Ombrix — " + space.name + "."));
  });

  // Every share link with a lower-case hex id gets the same generic page; the id is not looked up.
  server.Get(R"(/s/([0-9a-f]+))", [&space](const httplib::Request&, httplib::Response& response) {
    send_html(response, 200, message_page("Document partagé par " + space.name + "."));
  });

  server.Post("/api/drive/desktop", [&api](const httplib::Request& request,
                                           httplib::Response& response) {
    // Only the exact value "1" sets the malformed flag passed to the API. Any other value, or no
    // header, passes false.
    const bool malformed = request.get_header_value("X-Vault-Malformed") == "1";
    const ApiAnswer result = api.call(bearer_token(request), request.body, malformed);
    response.status = result.status;
    // A 401 carries the WWW-Authenticate challenge that HTTP expects with that status.
    if (result.status == 401) response.set_header("WWW-Authenticate", "Bearer realm=\"Ombrix\"");
    response.set_content(result.body, "application/json; charset=utf-8");
    // Only the action and status are logged, never the token or the body.
    log_line("POST /api/drive/desktop [" + result.action + "] → " + std::to_string(result.status));
  });

  // Shared by GET and POST, so the device data may come in the query or in a form body. The checks
  // run in order: missing device data gives 400, and deny=1 redirects to the refusal callback.
  // Without approve=1 the approval page is shown; with it, a device token is issued and the
  // browser is sent to the callback with it.
  auto device_page = [&account, &space](const httplib::Request& request,
                                        httplib::Response& response) {
    auto device = read_device_request(request.params);
    if (!device) {
      send_html(response, 400, message_page("Requête incomplète : " + device.error() + "."));
      log_line(request.method + " /fr/device → 400 (" + device.error() + ")");
      return;
    }
    // Checked before approve, so a request carrying both is refused.
    if (request.get_param_value("deny") == "1") {
      // The program waiting on the port learns of the refusal at once, with its state.
      response.status = 303;
      response.set_header("Location", refusal_callback_url(*device));
      response.set_header("Cache-Control", "no-store");
      log_line(request.method + " /fr/device → 303 (refusé, retour vers le port " +
               std::to_string(device->port) + ")");
      return;
    }
    if (request.get_param_value("approve") != "1") {
      send_html(response, 200, approval_page(*device, account.username(), space.name));
      log_line(request.method + " /fr/device → 200 (page d'autorisation)");
      return;
    }
    auto issued = account.issue(device->name, now_seconds());
    if (!issued) {
      send_html(response, 500, message_page("Autorisation impossible : " + issued.error() + "."));
      log_line(request.method + " /fr/device → 500 (" + issued.error() + ")");
      return;
    }
    response.status = 303;
    response.set_header("Location",
                        callback_url(*device, issued->token, account.username(), space.name));
    // no-store keeps this redirect, whose Location carries the new token, out of any cache.
    response.set_header("Cache-Control", "no-store");
    // The log names the device id and the port, not the token.
    log_line(request.method + " /fr/device → 303 (appareil " + issued->id +
             " autorisé, retour vers le port " + std::to_string(device->port) + ")");
  };
  server.Get("/fr/device", device_page);
  server.Post("/fr/device", device_page);

  // The pid first: the script waits for the port file, then reads both.
  auto written = write_atomically(options.state / "run" / "api.pid",
                                  std::to_string(::getpid()) + "\n", Readers::Owner);
  // The second write runs only when the first succeeded, so the port file never appears without
  // the pid file.
  if (written) {
    written = write_atomically(options.state / "run" / "api.port", std::to_string(port) + "\n",
                               Readers::Owner);
  }
  if (!written) {
    std::fprintf(stderr, "serve: %s\n", written.error().c_str());
    return 1;
  }

  std::atomic<bool> done{false};
  // Returns on the first blocked termination signal and stops the server. It also ends after a
  // normal stop, woken by the SIGTERM that serve sends itself.
  std::thread signal_thread([&server, &signals] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
  std::thread owner_thread;
  if (options.owner) {
    owner_thread =
        std::thread(watch_owner, *options.owner, options.state, std::ref(server), std::cref(done));
  }

  log_line("à l'écoute sur " + app_url);
  server.listen_after_bind();
  // Set so that the owner thread leaves its loop within its 200 ms wait and can be joined.
  done.store(true);
  // Wakes the signal thread if the server stopped for another reason.
  ::kill(::getpid(), SIGTERM);
  signal_thread.join();
  if (owner_thread.joinable()) owner_thread.join();
  log_line("arrêté");
  return 0;
}

int seed(const Options& options) {
  // read_options does not check which options a command needs, so seed checks its own here.
  if (options.state.empty() || options.user.empty()) return usage();
  auto token = Credentials::seed(options.state, options.user, now_seconds());
  if (!token) {
    std::fprintf(stderr, "seed: %s\n", token.error().c_str());
    return 1;
  }
  // The first token goes only to stdout, for the calling script, and is not logged.
  std::printf("%s\n", token->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv);
  if (!options) return usage();
  // free-port ignores every option, and serve needs --state; anything else prints the usage text.
  if (options->command == "free-port") return free_port();
  if (options->command == "seed") return seed(*options);
  if (options->command == "serve" && !options->state.empty()) return serve(*options);
  return usage();
}
