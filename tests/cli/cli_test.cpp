// The command line end to end: `ombrix call` in-process and through a running
// `ombrix --headless`, `ombrix events`, one instance per configuration folder, the rights of the
// files it writes, and the control socket under abuse.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/file_modes.hpp"
#include "support/process.hpp"
#include "support/raw_socket_client.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

using testing::ombrix_executable;
using testing::run_process;

std::string socket_path() { return testing::control_socket(); }

struct CallCase {
  std::vector<std::string> args;
  int exit_code;
  const char* out;       // exact standard output, or nullptr to skip
  const char* err_part;  // a piece of standard error, or nullptr
};

void check_calls(const char* where) {
  const std::string exe = ombrix_executable();
  const CallCase cases[] = {
      {{"call", "get_sync_status"},
       0,
       "{\"phase\":\"disabled\",\"message\":null,\"lastSync\":null,\"detail\":null,"
       "\"failedItems\":[],\"code\":null,\"excludedFolders\":[],\"paused\":null}\n",
       nullptr},
      {{"call", "no_such_command"}, 2, "", "commande inconnue : no_such_command"},
      {{"call", "get_sync_status", "{\"x\": 1}"}, 2, "", "argument inconnu"},
      {{"call", "get_sync_status", "{pas du json"}, 2, "", "JSON illisible"},
      {{"call", "set_zone_writable", "{\"path\": 5}"}, 2, "", "argument path"},
      {{"call", "reveal_sync_root"},
       1,
       "",
       "{\"code\":\"other\",\"message\":\"Aucun dossier local choisi.\",\"detail\":null}"},
      {{"call", "set_zone_writable", "{\"path\": \"/Archives\", \"writable\": true}"},
       0,
       "null\n",
       nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(std::string(where) + ": " + c.args.back());
    auto result = run_process(argv);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    if (c.out) {
      EXPECT_EQ(result.out, c.out);
    }
    if (c.err_part) {
      EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    }
  }
}

TEST(CommandLine, VersionAndHelp) {
  auto version = run_process({ombrix_executable(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "ombrix 0.2.0\n");
  auto help = run_process({ombrix_executable(), "call", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("sync_now {}"), std::string::npos);
  EXPECT_NE(help.out.find("set_zone_writable {path: texte, writable?: booléen ou null}"),
            std::string::npos);
  // How to keep a token out of the process list.
  EXPECT_NE(help.out.find("| ombrix call connect_with_token -\n"), std::string::npos) << help.out;
  auto unknown = run_process({ombrix_executable(), "--nope"});
  EXPECT_EQ(unknown.exit_code, 2);
}

TEST(CommandLine, UnknownLogLevelIsReportedAndKnownOnesAreNot) {
  struct Case {
    const char* level;
    bool reported;
  };
  for (const Case& c : {Case{"bavard", true}, Case{"debug", false}, Case{"warning", false}}) {
    SCOPED_TRACE(c.level);
    auto result =
        run_process({ombrix_executable(), "call", "get_sync_status"}, {{"OMBRIX_LOG", c.level}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string expected = std::string("OMBRIX_LOG=") + c.level + " : niveau inconnu";
    EXPECT_EQ(result.err.find(expected) != std::string::npos, c.reported) << result.err;
  }
}

TEST(CommandLine, TokenFilesAreUsedOnlyWhenAskedForAndSaidSo) {
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string said = "les jetons sont gardés dans des fichiers";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool file_store;
  };
  const Case cases[] = {
      {{"--headless"}, {}, false},
      {{"--secret-store=file", "--headless"}, {}, true},
      {{"--headless"}, {{"OMBRIX_SECRET_STORE", "file"}}, true},
      {{"--secret-store=secret-service", "--headless"}, {{"OMBRIX_SECRET_STORE", "file"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.env.empty() ? "" : " with OMBRIX_SECRET_STORE"));
    const std::string log = root + "/store-" + std::to_string(n++) + ".log";
    std::vector<std::string> argv{ombrix_executable()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The previous case's socket file must not pass for this instance's.
    std::error_code ec;
    std::filesystem::remove(socket_path(), ec);
    testing::BackgroundProcess instance(argv, log, c.env);
    ASSERT_TRUE(testing::wait_for_path(socket_path())) << testing::read_file(log);
    EXPECT_EQ(instance.terminate(), 0);
    const auto text = testing::read_file(log);
    EXPECT_EQ(text.find(said) != std::string::npos, c.file_store) << text;
  }
  auto unknown = run_process({ombrix_executable(), "--secret-store=papier", "call", "get_session"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("magasin de jetons inconnu : papier"), std::string::npos)
      << unknown.err;
}

TEST(CommandLine, CallsInProcessWithoutAnInstance) {
  check_calls("in-process");
  // The in-process call saved the settings it changed.
  const auto settings = testing::read_file(std::string(std::getenv("XDG_CONFIG_HOME")) +
                                           "/com.ombrix.desktop/settings.json");
  EXPECT_NE(settings.find("\"forcedWritable\": [\n    \"/Archives\"\n  ]"), std::string::npos)
      << settings;
}

TEST(CommandLine, CallsGoToTheRunningInstance) {
  const std::string log = std::string(std::getenv("OMBRIX_TEST_ROOT")) + "/headless.log";
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, log);
  ASSERT_TRUE(testing::wait_for_path(socket_path())) << testing::read_file(log);

  check_calls("instance");
  // A second instance for the same configuration folder refuses to start.
  auto second = run_process({ombrix_executable(), "--headless"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("Ombrix tourne déjà"), std::string::npos);

  // The instance handled the calls: they are in its log, not run by separate processes.
  EXPECT_EQ(instance.terminate(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  EXPECT_NE(testing::read_file(log).find("arrêt de Ombrix"), std::string::npos);
}

TEST(CommandLine, EventsStreamTheInstanceStatus) {
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, root + "/headless.log");
  ASSERT_TRUE(testing::wait_for_path(socket_path()));
  testing::BackgroundProcess events({ombrix_executable(), "events"}, root + "/events.log");
  // Once the listener is subscribed, a pass request publishes a status.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    auto sync = run_process({ombrix_executable(), "call", "sync_now"});
    ASSERT_EQ(sync.exit_code, 0) << sync.err;
    seen = testing::read_file(root + "/events.log");
    if (seen.find("sync:status") != std::string::npos) break;
  }
  const auto first_line = seen.substr(0, seen.find('\n'));
  auto event = nlohmann::json::parse(first_line, nullptr, false);
  ASSERT_TRUE(event.is_object()) << seen;
  EXPECT_EQ(event["event"], "sync:status");
  EXPECT_EQ(event["payload"]["phase"], "disabled");
  events.terminate();
  EXPECT_EQ(instance.terminate(), 0);
}

// ---- rights of the files written --------------------------------------------------------------

TEST(CommandLine, FoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
  const testing::ScopedUmask umask(022);
  const std::filesystem::path config =
      std::string(std::getenv("XDG_CONFIG_HOME")) + "/com.ombrix.desktop";
  const std::filesystem::path logs =
      std::string(std::getenv("XDG_STATE_HOME")) + "/com.ombrix.desktop/logs";
  auto saved = run_process({ombrix_executable(), "call", "set_zone_writable",
                            R"({"path": "/Archives", "writable": true})"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;

  const struct {
    std::filesystem::path path;
    int mode;
  } cases[] = {
      {config, 0700},
      {config / "settings.json", 0600},
      {config / "ombrix.lock", 0600},
      {config / "state.db", 0600},
      {logs, 0700},
      {logs / "ombrix.log", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(testing::mode_of(c.path), c.mode);
  }

  const std::string log = std::string(std::getenv("OMBRIX_TEST_ROOT")) + "/headless.log";
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, log);
  ASSERT_TRUE(testing::wait_for_path(socket_path())) << testing::read_file(log);
  EXPECT_EQ(testing::mode_of(std::filesystem::path(socket_path()).parent_path()), 0700);
  EXPECT_EQ(testing::mode_of(socket_path()) & 0777, 0600);
  EXPECT_EQ(instance.terminate(), 0);
}

// ---- the control socket
// --------------------------------------------------------------------------

using RawClient = testing::RawSocketClient;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The resident memory of a process, in KiB.
long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct RunningInstance {
  RunningInstance()
      : log(std::string(std::getenv("OMBRIX_TEST_ROOT")) + "/headless.log"),
        process({ombrix_executable(), "--headless"}, log) {}
  std::string log;
  testing::BackgroundProcess process;
};

TEST(ControlSocket, DeeplyNestedRequestsAreRefusedAndTheInstanceGoesOn) {
  RunningInstance instance;
  ASSERT_TRUE(testing::wait_for_path(socket_path())) << testing::read_file(instance.log);
  const std::string deep_array = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string cases[] = {
      deep_array,
      R"({"call": "get_sync_status", "args": {"x": )" + deep_array + "}}",
      // Just past the limit: 65 levels.
      R"({"call": "get_sync_status", "args": {"x": )" + std::string(63, '[') +
          std::string(63, ']') + "}}",
  };
  RawClient client(socket_path());
  ASSERT_TRUE(client.connected());
  for (const auto& request : cases) {
    SCOPED_TRACE(request.size());
    ASSERT_TRUE(client.send_text(request + "\n"));
    EXPECT_EQ(client.read_line(), R"({"refused":"requête trop imbriquée"})");
  }
  // 64 levels are read as usual (and refused by the command table for an unknown argument).
  ASSERT_TRUE(client.send_text(R"({"call": "get_sync_status", "args": {"x": )" +
                               std::string(62, '[') + std::string(62, ']') + "}}\n"));
  EXPECT_NE(client.read_line().find("argument inconnu"), std::string::npos);

  EXPECT_TRUE(instance.process.running());
  auto status = run_process({ombrix_executable(), "call", "get_sync_status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(instance.process.terminate(), 0) << testing::read_file(instance.log);
}

TEST(ControlSocket, FloodsOfConnectionsAndOverLongLinesAreBounded) {
  RunningInstance instance;
  ASSERT_TRUE(testing::wait_for_path(socket_path())) << testing::read_file(instance.log);
  // Settled after its first pass: the memory of an idle instance.
  ASSERT_EQ(run_process({ombrix_executable(), "call", "get_sync_status"}).exit_code, 0);
  const long idle_kib = resident_kib(instance.process.pid());
  ASSERT_GT(idle_kib, 0);

  // Thirty-two connections are served; the next one is refused at once and closed.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<RawClient>(socket_path()));
    ASSERT_TRUE(held.back()->connected());
  }
  {
    RawClient extra(socket_path());
    ASSERT_TRUE(extra.connected());
    EXPECT_EQ(extra.read_line(), R"({"refused":"trop de connexions ouvertes"})");
    EXPECT_TRUE(extra.closed_by_peer());
  }
  // The connections held are served all the same.
  ASSERT_TRUE(held[0]->send_text("{\"call\": \"get_sync_status\"}\n"));
  EXPECT_NE(held[0]->read_line().find("\"answer\""), std::string::npos);

  // Lines over 1 MiB are refused and their connection closed, on several connections at once.
  const std::string over_long(2 * 1024 * 1024, '[');
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 8; ++i) senders.emplace_back([&, i] { held[i]->send_text(over_long); });
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i]->read_line(), R"({"refused":"requête trop longue"})");
    EXPECT_TRUE(held[i]->closed_by_peer());
  }
  held.clear();

  // Once they are gone, a call works and the memory comes back to about its idle level (not
  // measurable under the address sanitizer, whose quarantine keeps freed blocks on purpose).
  auto status = run_process({ombrix_executable(), "call", "get_sync_status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  if (kSanitized) {
    EXPECT_EQ(instance.process.terminate(), 0) << testing::read_file(instance.log);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  long now_kib = resident_kib(instance.process.pid());
  while (now_kib > idle_kib + 8 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now_kib = resident_kib(instance.process.pid());
  }
  EXPECT_LE(now_kib, idle_kib + 8 * 1024) << "idle " << idle_kib << " KiB";
  EXPECT_EQ(instance.process.terminate(), 0) << testing::read_file(instance.log);
}

TEST(ControlSocket, TwoConfigurationsWithOneRuntimeFolderBothStayReachable) {
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string other_config = root + "/config-b";
  RunningInstance first;
  ASSERT_TRUE(testing::wait_for_path(socket_path())) << testing::read_file(first.log);
  testing::BackgroundProcess second({ombrix_executable(), "--headless"}, root + "/second.log",
                                    {{"XDG_CONFIG_HOME", other_config}});
  ASSERT_TRUE(testing::wait_for_path(testing::control_socket(other_config)))
      << testing::read_file(root + "/second.log");
  EXPECT_NE(testing::control_socket(other_config), socket_path());

  // Each configuration's calls reach its own instance (each holds its folder's lock, so a call
  // could not run in-process): a setting changed through one is not seen by the other.
  const std::map<std::string, std::string> second_env{{"XDG_CONFIG_HOME", other_config}};
  auto changed = run_process(
      {ombrix_executable(), "call", "set_notifications", R"({"enabled": false})"}, second_env);
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  auto first_session = run_process({ombrix_executable(), "call", "get_session"});
  ASSERT_EQ(first_session.exit_code, 0) << first_session.err;
  EXPECT_EQ(nlohmann::json::parse(first_session.out)["notifications"], true);
  auto second_session = run_process({ombrix_executable(), "call", "get_session"}, second_env);
  ASSERT_EQ(second_session.exit_code, 0) << second_session.err;
  EXPECT_EQ(nlohmann::json::parse(second_session.out)["notifications"], false);

  // The second one's end leaves the first one's socket in place.
  EXPECT_EQ(second.terminate(), 0);
  auto still = run_process({ombrix_executable(), "call", "get_session"});
  EXPECT_EQ(still.exit_code, 0) << still.err;
  EXPECT_EQ(first.process.terminate(), 0);
}

TEST(CommandLine, ACallThatCannotTakeTheInstanceLockSaysSoInFrenchWithTheSystemsReason) {
  // Something that is not a file holds the lock's name: the call can neither reach an instance
  // nor run in its place.
  const std::filesystem::path lock =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "com.ombrix.desktop" / "ombrix.lock";
  std::filesystem::remove(lock);  // left by the calls before
  std::filesystem::create_directories(lock);
  auto result = run_process({ombrix_executable(), "call", "get_sync_status"});
  std::filesystem::remove(lock);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("ombrix call : "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("« ombrix.lock »"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("  Détails : EISDIR (Is a directory)"), std::string::npos)
      << result.err;
}

TEST(ControlSocket, ACallGivesUpOnAnInstanceThatDoesNotAnswer) {
  // Something listens on the socket but never answers, like an instance stuck in a command.
  const std::filesystem::path path = socket_path();
  std::filesystem::create_directories(path.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto result = run_process({ombrix_executable(), "call", "get_sync_status"},
                            {{"OMBRIX_CALL_TIMEOUT", "1"}}, std::chrono::seconds(30));
  ::close(listener);
  ::unlink(path.c_str());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "ombrix call : l'instance ne répond pas (rien reçu en 1 s)\n");
}

}  // namespace
}  // namespace ombrix
