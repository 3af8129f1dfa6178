// The command line end to end: `ombrix call` in-process and through a running
// `ombrix --headless`, `ombrix events`, one instance per configuration folder.
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

using testing::ombrix_executable;
using testing::run_process;

std::string socket_path() { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/com.ombrix.desktop/control.sock"; }

struct CallCase {
  std::vector<std::string> args;
  int exit_code;
  const char* out;       // exact standard output, or nullptr to skip
  const char* err_part;  // a piece of standard error, or nullptr
};

void check_calls(const char* where) {
  const std::string exe = ombrix_executable();
  const CallCase cases[] = {
      {{"call", "get_sync_status"}, 0, "{\"phase\":\"disabled\",\"message\":null,\"lastSync\":null}\n", nullptr},
      {{"call", "no_such_command"}, 2, "", "commande inconnue : no_such_command"},
      {{"call", "get_sync_status", "{\"x\": 1}"}, 2, "", "argument inconnu"},
      {{"call", "get_sync_status", "{pas du json"}, 2, "", "JSON illisible"},
      {{"call", "set_zone_writable", "{\"path\": 5}"}, 2, "", "argument path"},
      {{"call", "reveal_sync_root"}, 1, "", "{\"code\":\"other\",\"message\":\"Aucun dossier local choisi.\"}"},
      {{"call", "set_zone_writable", "{\"path\": \"/Archives\", \"writable\": true}"}, 0, "null\n", nullptr},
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
  EXPECT_NE(help.out.find("set_zone_writable {path: texte, writable?: booléen ou null}"), std::string::npos);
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
  EXPECT_NE(settings.find("\"forcedWritable\": [\n    \"/Archives\"\n  ]"), std::string::npos) << settings;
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

}  // namespace
}  // namespace ombrix
