// `ombrix status` and `ombrix status --watch`: the screen without an instance (saved settings and
// the log's last pass), from a running instance that is not connected, and the watch's plain lines
// when piped; the French wording helpers as a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "cli/status_view.hpp"
#include "config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

using testing::ombrix_executable;
using testing::run_process;
using testing::wait_until;

std::string env(const char* name) { return std::getenv(name); }
std::string socket_path() { return testing::control_socket(); }

// An earlier test's instance may have left its socket file behind: wait until an instance answers.
bool wait_for_instance() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = run_process({ombrix_executable(), "status"});
    if (status.exit_code == 0 && status.out.find("ne tourne pas") == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

TEST(StatusWording, TimesSizesAndPhasesInFrench) {
  struct Ago {
    std::int64_t seconds;
    const char* text;
  };
  for (const Ago& c : {Ago{0, "à l'instant"}, Ago{-30, "à l'instant"}, Ago{45, "il y a 45 s"},
                       Ago{150, "il y a 2 min"}, Ago{3 * 3600 + 5, "il y a 3 h"},
                       Ago{2 * 86400 + 10, "il y a 2 j"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::time_ago(1'000'000 - c.seconds, 1'000'000), c.text);
  }
  struct Size {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Size& c : {Size{320, "320 o"}, Size{12 * 1024, "12,0 Ko"}, Size{1572864, "1,5 Mo"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::byte_size(c.bytes), c.text);
  }
  EXPECT_EQ(cli::phase_label("idle"), "à jour");
  EXPECT_EQ(cli::phase_label("syncing"), "synchronisation en cours");
}

TEST(StatusWording, WatchShowsTransfersLiveOnATerminalAndOnlyFinishedOnesWhenPiped) {
  auto progress = [](std::uint64_t done) {
    return nlohmann::json{
        {"event", "sync:progress"},
        {"payload", {{"name", "a.pdf"}, {"direction", "down"}, {"done", done}, {"total", 2048}}}};
  };
  EXPECT_EQ(cli::render_event(progress(1024), true).value_or(""),
            "↓ a.pdf 1,0 Ko / 2,0 Ko [##########..........]");
  EXPECT_FALSE(cli::render_event(progress(1024), false).has_value());
  EXPECT_EQ(cli::render_event(progress(2048), false).value_or(""), "↓ a.pdf 2,0 Ko / 2,0 Ko");
  const nlohmann::json done = {{"event", "sync:status"},
                               {"payload", {{"phase", "idle"}, {"message", "1 fichier reçu"}}}};
  EXPECT_EQ(cli::render_event(done, false).value_or(""), "à jour — 1 fichier reçu");
  const nlohmann::json activity = {{"event", "sync:activity"},
                                   {"payload", {{"kind", "uploaded"}, {"path", "/Famille/b.txt"}}}};
  EXPECT_EQ(cli::render_event(activity, false).value_or(""), "envoyé : /Famille/b.txt");
  EXPECT_FALSE(cli::render_event(nlohmann::json{{"event", "autre"}}, false).has_value());
}

TEST(StatusWording, ScreenMidPassWithHeldDeletionsAndAfterAFailure) {
  cli::StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.session = {{"connected", true},
                      {"username", "lea"},
                      {"org", "Famille Martin"},
                      {"syncZone", "/Famille"},
                      {"syncRoot", "/home/lea/Ombrix"}};
  snapshot.status = nlohmann::json{{"phase", "syncing"}, {"message", nullptr}, {"lastSync", 1000}};
  snapshot.held = nlohmann::json::array();
  for (int i = 1; i <= 7; ++i)
    snapshot.held->push_back({{"path", "/Famille/f" + std::to_string(i)}});
  const std::string mid_pass = cli::render_status(snapshot, 1000 + 150);
  for (const char* part : {"lea — Famille Martin", "synchronisation en cours", "il y a 2 min",
                           "Suppressions retenues :", "7 (ombrix call list_held_deletions)",
                           "/Famille/f5", "…", "Dernière erreur :", "aucune"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(mid_pass.find(part), std::string::npos) << mid_pass;
  }
  EXPECT_EQ(mid_pass.find("/Famille/f6"), std::string::npos) << "five listed at most";

  snapshot.status = nlohmann::json{
      {"phase", "error"}, {"message", "Identifiants refusés"}, {"lastSync", nullptr}};
  snapshot.held.reset();
  const std::string failed = cli::render_status(snapshot, 2000);
  for (const char* part : {"en erreur", "aucune depuis le démarrage", "Identifiants refusés"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(failed.find(part), std::string::npos) << failed;
  }
  EXPECT_EQ(failed.find("Suppressions retenues"), std::string::npos) << failed;
}

TEST(Status, WithoutAnInstanceSaysSoAndShowsTheSettingsAndTheLastPass) {
  auto settings = config::default_settings();
  settings.username = "lea";
  settings.org = "Famille Martin";
  settings.sync_zone = "/Famille";
  settings.sync_root = env("OMBRIX_TEST_ROOT") + "/Ombrix";
  ASSERT_TRUE(config::save(settings));
  // The last pass an earlier instance logged, two minutes ago.
  const std::time_t then = std::time(nullptr) - 150;
  std::tm utc{};
  gmtime_r(&then, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  testing::write_file(env("XDG_STATE_HOME") + "/com.ombrix.desktop/logs/ombrix.log",
                      std::string(stamp) +
                          " INFO  ombrix_desktop_lib::sync: passe de synchronisation terminée en "
                          "0.4 s : 2 reçus\n");

  auto result = run_process({ombrix_executable(), "status"});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  for (const std::string& part : std::vector<std::string>{
           "Ombrix ne tourne pas", "lea — Famille Martin", "/Famille",
           env("OMBRIX_TEST_ROOT") + "/Ombrix",
           "il y a 2 min : passe de synchronisation terminée en 0.4 s : 2 reçus"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(result.out.find(part), std::string::npos) << result.out;
  }
  EXPECT_EQ(run_process({ombrix_executable(), "status", "--nope"}).exit_code, 2);
}

TEST(Status, ARunningInstanceThatIsNotConnected) {
  const std::string root = env("OMBRIX_TEST_ROOT");
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, root + "/headless.log");
  ASSERT_TRUE(testing::wait_for_path(socket_path())) << testing::read_file(root + "/headless.log");
  auto result = run_process({ombrix_executable(), "status"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const char* part : {"Instance", "en cours", "Compte et foyer", "non connecté", "désactivée",
                           "Dernière erreur", "aucune"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(result.out.find(part), std::string::npos) << result.out;
  }
  EXPECT_EQ(result.out.find("ne tourne pas"), std::string::npos) << result.out;
  // Held deletions appear when the instance offers the command, and their absence is no failure.
  const bool has_held =
      run_process({ombrix_executable(), "call", "list_held_deletions"}).exit_code == 0;
  EXPECT_EQ(result.out.find("Suppressions retenues") != std::string::npos, has_held) << result.out;
  EXPECT_EQ(instance.terminate(), 0);
}

TEST(Status, WatchPipedPrintsPlainLinesUntilTheInstanceStops) {
  const std::string root = env("OMBRIX_TEST_ROOT");
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, root + "/headless.log");
  ASSERT_TRUE(wait_for_instance());
  testing::BackgroundProcess watch({ombrix_executable(), "status", "--watch"}, root + "/watch.log");
  const auto seen = [&] { return testing::read_file(root + "/watch.log"); };
  ASSERT_TRUE(
      wait_until([&] { return count(seen(), "désactivée") >= 1; }, std::chrono::seconds(20)))
      << seen();
  // Each pass request publishes a status, which the watch prints as a line of its own.
  ASSERT_TRUE(wait_until(
      [&] {
        EXPECT_EQ(run_process({ombrix_executable(), "call", "sync_now"}).exit_code, 0);
        return count(seen(), "désactivée") >= 2;
      },
      std::chrono::seconds(20)))
      << seen();
  EXPECT_EQ(instance.terminate(), 0);
  ASSERT_TRUE(wait_until([&] { return !watch.running(); }, std::chrono::seconds(20)));
  EXPECT_EQ(watch.terminate(), 0);
  const std::string out = seen();
  EXPECT_EQ(out.find('\r'), std::string::npos) << "no terminal codes when piped";
  EXPECT_EQ(out.find('\033'), std::string::npos);
  EXPECT_NE(out.find("Ombrix s'est arrêté."), std::string::npos) << out;
  // Plain lines, each stamped with the time: "08:41:02 désactivée …".
  const std::string first = out.substr(0, out.find('\n'));
  ASSERT_GE(first.size(), 9u);
  EXPECT_EQ(first[2], ':');
  EXPECT_EQ(first[5], ':');
  EXPECT_NE(first.find("désactivée"), std::string::npos) << first;
}

TEST(Status, WatchOnATerminalRewritesItsLine) {
  if (run_process({"/usr/bin/script", "--version"}).exit_code != 0) {
    GTEST_SKIP() << "script (util-linux) is needed to give the watch a terminal";
  }
  const std::string root = env("OMBRIX_TEST_ROOT");
  testing::BackgroundProcess instance({ombrix_executable(), "--headless"}, root + "/headless.log");
  ASSERT_TRUE(wait_for_instance());
  // script runs the watch on a pseudo-terminal and copies what it writes.
  testing::BackgroundProcess watch(
      {"/usr/bin/script", "-qefc", ombrix_executable() + " status --watch", "/dev/null"},
      root + "/watch-terminal.log");
  const auto seen = [&] { return testing::read_file(root + "/watch-terminal.log"); };
  ASSERT_TRUE(
      wait_until([&] { return count(seen(), "désactivée") >= 1; }, std::chrono::seconds(20)))
      << seen();
  EXPECT_EQ(instance.terminate(), 0);
  ASSERT_TRUE(wait_until([&] { return !watch.running(); }, std::chrono::seconds(20)));
  const std::string out = seen();
  EXPECT_NE(out.find("\r\033[Kdésactivée"), std::string::npos) << out;
  EXPECT_NE(out.find("Ombrix s'est arrêté."), std::string::npos) << out;
}

TEST(Status, WatchWithoutAnInstanceSaysSo) {
  auto result = run_process({ombrix_executable(), "status", "--watch"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.out.find("Ombrix ne tourne pas"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace ombrix
