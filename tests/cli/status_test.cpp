// `ombrix status` and `ombrix status --watch`: the screen without an instance (saved settings and
// the log's last pass), from a running instance that is not connected, and the watch's plain lines
// when piped; the French wording helpers as a table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "cli/pause_duration.hpp"
#include "cli/status_view.hpp"
#include "config/config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

using testing::ombrix_executable;
using testing::run_process;
using testing::wait_until;

// Reads a variable the tests expect the environment to provide, such as the test root or the state
// folder.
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

// Counts non-overlapping occurrences. Each search resumes just past the previous match, so "aa" is
// found once in "aaa".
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
  // time_ago is given a moment that many seconds before 1'000'000. A negative age, meaning a
  // moment in the future, still reads "à l'instant". Larger ages round down to whole units: 150 s
  // is 2.5 min and shows "2 min", and 3 h 5 s shows "3 h".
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
  // Below 1024 bytes the count is plain "o". Above that, one decimal with a French comma: 12 ×
  // 1024 gives "12,0 Ko", and 1572864 = 1.5 × 1048576 gives "1,5 Mo".
  for (const Size& c : {Size{320, "320 o"}, Size{12 * 1024, "12,0 Ko"}, Size{1572864, "1,5 Mo"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::byte_size(c.bytes), c.text);
  }
  EXPECT_EQ(cli::phase_label("idle"), "à jour");
  EXPECT_EQ(cli::phase_label("syncing"), "synchronisation en cours");
  struct Rate {
    std::int64_t kibps;
    const char* text;
  };
  // The rate is in KiB/s. Whole mebibytes drop the decimal (1024 gives "1 Mo/s") while fractions
  // keep one (1536 gives "1,5 Mo/s"). No unit above Mo/s is used: 10'000'000 / 1024 = 9765.625
  // shows as "9765,6 Mo/s".
  for (const Rate& c : {Rate{1, "1 Ko/s"}, Rate{512, "512 Ko/s"}, Rate{1024, "1 Mo/s"},
                        Rate{1536, "1,5 Mo/s"}, Rate{10'000'000, "9765,6 Mo/s"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::rate_label(c.kibps), c.text);
  }
}

// Each limit line depends only on its own option being non-null. pauseOnMetered has no effect on
// these lines, as the "both" and "none" cases show.
TEST(StatusWording, BandwidthLimitsShowOnlyWhenSet) {
  cli::StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.session = {{"connected", true}, {"username", "lea"}};
  snapshot.status = nlohmann::json{{"phase", "idle"}, {"lastSync", 1000}};
  struct Case {
    const char* name;
    nlohmann::json options;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  // 2048 KiB/s is a whole 2 MiB/s, so the "both" case expects "2 Mo/s" with no decimal.
  const Case cases[] = {
      {"both",
       {{"pauseOnMetered", true}, {"maxDownloadKiBps", 2048}, {"maxUploadKiBps", 256}},
       {"Limite de réception", "2 Mo/s", "Limite d'envoi", "256 Ko/s"},
       {}},
      {"upload only",
       {{"pauseOnMetered", false}, {"maxDownloadKiBps", nullptr}, {"maxUploadKiBps", 100}},
       {"Limite d'envoi", "100 Ko/s"},
       {"Limite de réception"}},
      {"none",
       {{"pauseOnMetered", true}, {"maxDownloadKiBps", nullptr}, {"maxUploadKiBps", nullptr}},
       {},
       {"Limite de réception", "Limite d'envoi"}},
      // An instance of a version without the command: nothing to show, nothing broken.
      {"unknown", nullptr, {"à jour"}, {"Limite"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot.options = c.options;
    // The second argument is the current time in seconds, here 10 s after lastSync. The same
    // snapshot is reused, with only its options swapped on each case.
    const std::string screen = cli::render_status(snapshot, 1010);
    for (const std::string& part : c.shown)
      EXPECT_NE(screen.find(part), std::string::npos) << screen;
    for (const std::string& part : c.hidden)
      EXPECT_EQ(screen.find(part), std::string::npos) << screen;
  }
}

// pass_line joins the counts into one line, and `bar` adds a 20-cell bar. In "mid-pass", 3355443 /
// 1048576 ≈ 3.2 and 50331648 / 1048576 = 48. With bytesTotal at 0 the byte part is dropped and the
// bar follows files: 1 of 4 fills 5 of 20 cells. A null current drops the "en cours" part.
TEST(StatusWording, PassCountsInALineWithOrWithoutABar) {
  struct Case {
    const char* name;
    nlohmann::json counts;
    bool bar;
    const char* line;
  };
  const Case cases[] = {
      {"mid-pass",
       {{"filesTotal", 340},
        {"filesDone", 12},
        {"bytesTotal", 50331648},
        {"bytesDone", 3355443},
        {"current", "/Famille/docs/a.pdf"}},
       false,
       "fichiers : 12 / 340, 3,2 Mo / 48,0 Mo, en cours : /Famille/docs/a.pdf"},
      {"with its bar",
       {{"filesTotal", 4},
        {"filesDone", 1},
        {"bytesTotal", 2048},
        {"bytesDone", 1024},
        {"current", "/Famille/b"}},
       true,
       "fichiers : 1 / 4, 1,0 Ko / 2,0 Ko, en cours : /Famille/b [##########..........]"},
      {"no bytes to move: the bar counts files",
       {{"filesTotal", 4},
        {"filesDone", 1},
        {"bytesTotal", 0},
        {"bytesDone", 0},
        {"current", nullptr}},
       true,
       "fichiers : 1 / 4 [#####...............]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bar fills by bytes when there are bytes to move: 1024 of 2048 fills 10 of 20 cells.
    EXPECT_EQ(cli::pass_line(c.counts, c.bar), c.line);
  }
}

// On a terminal the pass's counts are shown as they go; piped, when the pass has planned and
// when it is over. Per-file progress is no line of its own any more.
TEST(StatusWording, WatchShowsThePassLiveOnATerminalAndItsPlanAndEndWhenPiped) {
  // Builds a sync:pass event for two files of 1 KiB each. bytesDone follows filesDone, so done = 1
  // is exactly half way.
  auto pass = [](int done, const nlohmann::json& current) {
    return nlohmann::json{{"event", "sync:pass"},
                          {"payload",
                           {{"filesTotal", 2},
                            {"filesDone", done},
                            {"bytesTotal", 2048},
                            {"bytesDone", done * 1024},
                            {"current", current}}}};
  };
  struct Case {
    const char* name;
    nlohmann::json event;
    bool live;
    std::optional<std::string> line;
  };
  // Piped output (live = false) prints a pass only when it has planned (filesDone 0) or finished
  // (filesDone equals filesTotal). Live output prints every pass event with its bar. An empty pass
  // prints nothing, even live, and neither do per-file progress or unknown events. A status event
  // prints its phase label and message joined by a dash. An "uploaded" activity prints "envoyé :"
  // followed by its path.
  const Case cases[] = {
      {"planned, piped", pass(0, nullptr), false, "fichiers : 0 / 2, 0 o / 2,0 Ko"},
      {"under way, piped", pass(1, "/Famille/b.pdf"), false, std::nullopt},
      {"under way, live", pass(1, "/Famille/b.pdf"), true,
       "fichiers : 1 / 2, 1,0 Ko / 2,0 Ko, en cours : /Famille/b.pdf [##########..........]"},
      {"over, piped", pass(2, nullptr), false, "fichiers : 2 / 2, 2,0 Ko / 2,0 Ko"},
      {"nothing to do",
       {{"event", "sync:pass"},
        {"payload",
         {{"filesTotal", 0},
          {"filesDone", 0},
          {"bytesTotal", 0},
          {"bytesDone", 0},
          {"current", nullptr}}}},
       true,
       std::nullopt},
      {"per-file progress",
       {{"event", "sync:progress"},
        {"payload", {{"name", "a.pdf"}, {"direction", "down"}, {"done", 1}, {"total", 1}}}},
       true,
       std::nullopt},
      {"status",
       {{"event", "sync:status"}, {"payload", {{"phase", "idle"}, {"message", "1 fichier reçu"}}}},
       false,
       "à jour — 1 fichier reçu"},
      {"activity",
       {{"event", "sync:activity"},
        {"payload", {{"kind", "uploaded"}, {"path", "/Famille/b.txt"}}}},
       false,
       "envoyé : /Famille/b.txt"},
      {"other", {{"event", "autre"}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // render_event returns no line when the watch should print nothing for that event.
    EXPECT_EQ(cli::render_event(c.event, c.live), c.line);
  }
}

// Rendered at 1150, 150 s after lastSync, so the screen reads "il y a 2 min". The held deletions
// total 1 local plus 6 remote, which is 7. At most five paths are listed: the local one, then f1
// to f4, then "…". That is why f4 appears and f5 must not.
TEST(StatusWording, ScreenMidPassWithHeldDeletionsAndAfterAFailure) {
  cli::StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.session = {{"connected", true},
                      {"username", "lea"},
                      {"org", "Famille Martin"},
                      {"syncZone", "/Famille"},
                      {"syncRoot", "/home/lea/Ombrix"}};
  snapshot.status = nlohmann::json{{"phase", "syncing"}, {"message", nullptr}, {"lastSync", 1000}};
  snapshot.pass = nlohmann::json{{"filesTotal", 9},
                                 {"filesDone", 3},
                                 {"bytesTotal", 2048},
                                 {"bytesDone", 1024},
                                 {"current", "/Famille/c.pdf"}};
  // What list_held_deletions answers: one item per side.
  nlohmann::json remote_paths = nlohmann::json::array();
  for (int i = 1; i <= 6; ++i) remote_paths.push_back("/Famille/f" + std::to_string(i));
  snapshot.held = nlohmann::json::array(
      {{{"side", "local"}, {"paths", {"/Famille/ici"}}, {"count", 1}, {"approved", false}},
       {{"side", "remote"}, {"paths", remote_paths}, {"count", 6}, {"approved", false}}});
  const std::string mid_pass = cli::render_status(snapshot, 1000 + 150);
  for (const char* part :
       {"lea — Famille Martin", "synchronisation en cours", "il y a 2 min",
        "Passe en cours :", "fichiers : 3 / 9, 1,0 Ko / 2,0 Ko, en cours : /Famille/c.pdf",
        "Suppressions retenues :", "7 (ombrix call list_held_deletions",
        "/Famille/ici (sur cet ordinateur)", "/Famille/f4 (sur le coffre)", "…",
        "Dernière erreur :", "aucune"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(mid_pass.find(part), std::string::npos) << mid_pass;
  }
  EXPECT_EQ(mid_pass.find("/Famille/f5"), std::string::npos) << "five listed at most";

  // A failure with no successful pass yet: a null lastSync reads "aucune depuis le démarrage".
  snapshot.status = nlohmann::json{
      {"phase", "error"}, {"message", "Identifiants refusés"}, {"lastSync", nullptr}};
  // With no held answer at all the whole held-deletions section disappears. A null pass still
  // keeps its line, which then reads "aucune".
  snapshot.held.reset();
  snapshot.pass = nlohmann::json(nullptr);
  const std::string failed = cli::render_status(snapshot, 2000);
  for (const char* part : {"en erreur", "aucune depuis le démarrage", "Identifiants refusés"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(failed.find(part), std::string::npos) << failed;
  }
  EXPECT_EQ(failed.find("Suppressions retenues"), std::string::npos) << failed;
  const auto pass_at = failed.find("Passe en cours :");
  ASSERT_NE(pass_at, std::string::npos) << failed;
  // Cut at the end of the line so ends_with checks the pass line alone and not the rest of the
  // screen.
  const std::string pass = failed.substr(pass_at, failed.find('\n', pass_at) - pass_at);
  EXPECT_TRUE(pass.ends_with(" aucune")) << pass;
}

// While running, the status's excludedFolders takes precedence and the session's list is not
// shown. Once stopped with no status, the session's saved list is shown instead. An empty list
// reads "aucun dossier".
TEST(StatusWording, FoldersLeftOutComeFromTheInstanceOrElseTheSettings) {
  cli::StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.session = nlohmann::json{{"username", "lea"}, {"excludedFolders", {"/Famille/Ancien"}}};
  snapshot.status =
      nlohmann::json{{"phase", "idle"},
                     {"lastSync", 1990},
                     {"excludedFolders", {"/Famille/Vidéos", "/Famille/Photos 2019"}}};
  const std::string running = cli::render_status(snapshot, 2000);
  EXPECT_NE(running.find("Non synchronisés :"), std::string::npos) << running;
  EXPECT_NE(running.find("/Famille/Vidéos, /Famille/Photos 2019"), std::string::npos) << running;
  EXPECT_EQ(running.find("/Famille/Ancien"), std::string::npos) << running;

  snapshot.running = false;
  snapshot.status.reset();
  const std::string stopped = cli::render_status(snapshot, 2000);
  EXPECT_NE(stopped.find("/Famille/Ancien"), std::string::npos) << stopped;

  snapshot.session["excludedFolders"] = nlohmann::json::array();
  const std::string none = cli::render_status(snapshot, 2000);
  EXPECT_NE(none.find("aucun dossier"), std::string::npos) << none;
}

// A failed item's "at" is in milliseconds while the screen's clock is in seconds. 1'940'000 ms is
// 1940 s, 60 s before 2000, hence "il y a 1 min". The item's detail goes on its own line, indented
// by eight spaces.
TEST(StatusWording, FailedItemsAndTheDetailOfAFailure) {
  cli::StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.session = nlohmann::json{{"connected", true}, {"username", "lea"}};
  snapshot.status = nlohmann::json{
      {"phase", "idle"},
      {"message", "2 fichiers envoyés · 1 fichier en échec"},
      {"lastSync", 1990},
      {"detail", nullptr},
      {"failedItems",
       {{{"path", "/Famille/trop-gros-Film.mkv"},
         {"message", "Fichier trop volumineux pour le coffre (413)."},
         {"detail", "PUT http://h/Famille/trop-gros-Film.mkv → 413 Request Entity Too Large"},
         {"at", 1'940'000}}}}};
  const std::string up_to_date = cli::render_status(snapshot, 2000);
  for (const char* part :
       {"à jour", "Dernier bilan :", "2 fichiers envoyés · 1 fichier en échec", "Dernière erreur :",
        "Fichiers en échec :", "1 (réessayés à chaque passe ; ombrix call retry_failed_items",
        "/Famille/trop-gros-Film.mkv — Fichier trop volumineux pour le coffre (413). (il y a 1 "
        "min)",
        "        PUT http://h/Famille/trop-gros-Film.mkv → 413 Request Entity Too Large"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(up_to_date.find(part), std::string::npos) << up_to_date;
  }

  // A failure of the whole pass shows its detail under "Détails :". An empty failedItems array
  // hides the failed-files section.
  snapshot.status = nlohmann::json{
      {"phase", "error"},
      {"message", "Le coffre est injoignable : vérifiez la connexion. Nouvel essai dans 60 s."},
      {"lastSync", 1990},
      {"detail", "Couldn't connect to server — PROPFIND http://h/Famille/"},
      {"failedItems", nlohmann::json::array()}};
  const std::string down = cli::render_status(snapshot, 2000);
  for (const char* part :
       {"en erreur", "Dernière erreur :",
        "Le coffre est injoignable : vérifiez la connexion. Nouvel essai dans 60 s.",
        "Détails :", "Couldn't connect to server — PROPFIND http://h/Famille/"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(down.find(part), std::string::npos) << down;
  }
  EXPECT_EQ(down.find("Fichiers en échec"), std::string::npos) << down;
}

// A bare number means minutes. The accepted suffixes are m, min, h, j and d, and hours may be
// followed by minutes, so "1h30" gives 90. The limit is 7 days (10080 min), so 10081 and "8j" are
// refused. Zero, empty text, a lone unit, unknown suffixes, inner spaces, negatives, minutes
// followed by more digits and numbers too large to parse all give no value.
TEST(StatusWording, PauseDurationsAndWhatIsLeftOfThem) {
  const struct {
    const char* text;
    std::optional<int> minutes;
  } durations[] = {
      {"30", 30},
      {"30m", 30},
      {"45min", 45},
      {"2h", 120},
      {"1h30", 90},
      {"1h30m", 90},
      {"1j", 1440},
      {"7d", 10080},
      {"1j2h", 1560},
      {"10080", 10080},
      {"10081", std::nullopt},
      {"8j", std::nullopt},
      {"0", std::nullopt},
      {"0h", std::nullopt},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"2x", std::nullopt},
      {"2 h", std::nullopt},
      {"-5", std::nullopt},
      {"1m30", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : durations) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::parse_pause_duration(c.text), c.minutes);
  }
  // Negative time left shows as "0 s". 1799 s shows "30 min" rather than 29. Two units are shown
  // at most: 11'400 s = 3 h 10 min, and 187'200 s = 2 j (172'800 s) plus 4 h (14'400 s).
  const struct {
    std::int64_t seconds;
    const char* text;
  } left[] = {{-3, "0 s"},   {45, "45 s"},           {60, "1 min"},   {1799, "30 min"},
              {3600, "1 h"}, {11'400, "3 h 10 min"}, {86'400, "1 j"}, {187'200, "2 j 4 h"}};
  for (const auto& c : left) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(cli::remaining_text(c.seconds), c.text);
  }
  const std::int64_t now = 1'700'000'000;
  // No pause object at all reads "non". A pause with a null "until" lasts until resumed.
  EXPECT_EQ(cli::pause_text(nlohmann::json(), now), "non");
  EXPECT_EQ(cli::pause_text({{"until", nullptr}, {"reason", "user"}}, now),
            "jusqu'à la reprise (ombrix resume)");
  // "until" is in milliseconds: (now + 1500 s) × 1000 leaves 25 minutes.
  EXPECT_EQ(cli::pause_text({{"until", (now + 25 * 60) * 1000}, {"reason", "user"}}, now),
            "encore 25 min (ombrix resume pour reprendre)");
  EXPECT_EQ(cli::pause_text({{"until", nullptr}, {"reason", "metered"}}, now),
            "connexion facturée à l'usage (reprend avec une connexion non limitée)");

  // The screen shows the status's pause.
  cli::StatusSnapshot snapshot;
  snapshot.running = true;
  snapshot.session = nlohmann::json{{"connected", true}, {"username", "lea"}};
  snapshot.status = nlohmann::json{{"phase", "idle"},
                                   {"message", "Synchronisation en pause"},
                                   {"lastSync", now - 10},
                                   {"paused", {{"until", nullptr}, {"reason", "user"}}}};
  const std::string screen = cli::render_status(snapshot, now);
  EXPECT_NE(screen.find("En pause :"), std::string::npos) << screen;
  EXPECT_NE(screen.find("jusqu'à la reprise (ombrix resume)"), std::string::npos) << screen;
}

// Settings are saved without any instance running. The screen should then come from them and from
// the log's last line. It must also exit with code 3, the code used when no instance runs. An
// unknown option exits with 2.
TEST(Status, WithoutAnInstanceSaysSoAndShowsTheSettingsAndTheLastPass) {
  auto settings = config::default_settings();
  settings.username = "lea";
  settings.org = "Famille Martin";
  settings.sync_zone = "/Famille";
  settings.sync_root = env("OMBRIX_TEST_ROOT") + "/Ombrix";
  settings.max_download_kibps = 1536;
  ASSERT_TRUE(config::save(settings));
  // The last pass an earlier instance logged, two minutes ago.
  const std::time_t then = std::time(nullptr) - 150;
  std::tm utc{};
  gmtime_r(&then, &utc);
  char stamp[32];
  // The log line is stamped 150 s ago in UTC, with milliseconds and a Z suffix, so the screen can
  // show "il y a 2 min".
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
           "il y a 2 min : passe de synchronisation terminée en 0.4 s : 2 reçus",
           "Limite de réception", "1,5 Mo/s"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(result.out.find(part), std::string::npos) << result.out;
  }
  EXPECT_EQ(run_process({ombrix_executable(), "status", "--nope"}).exit_code, 2);
}

// An instance with no account reports as running ("en cours"), unconnected, with sync "désactivée"
// and no error.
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
  // A limit set through the instance shows; one lifted does not.
  EXPECT_EQ(run_process({ombrix_executable(), "call", "set_sync_options",
                         R"({"pauseOnMetered": true, "maxDownloadKiBps": null, )"
                         R"("maxUploadKiBps": 512})"})
                .exit_code,
            0);
  // After set_sync_options puts the download limit to null and the upload limit to 512, only the
  // upload line shows.
  const auto limited = run_process({ombrix_executable(), "status"});
  EXPECT_NE(limited.out.find("Limite d'envoi"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("512 Ko/s"), std::string::npos) << limited.out;
  EXPECT_EQ(limited.out.find("Limite de réception"), std::string::npos) << limited.out;
  // Held deletions appear when the instance offers the command, and their absence is no failure.
  const bool has_held =
      run_process({ombrix_executable(), "call", "list_held_deletions"}).exit_code == 0;
  // This checks the first screen, taken before the options changed. The held-deletions section
  // must appear exactly when the instance answers list_held_deletions.
  EXPECT_EQ(result.out.find("Suppressions retenues") != std::string::npos, has_held) << result.out;
  EXPECT_EQ(instance.terminate(), 0);
}

// `ombrix pause` and `ombrix resume`, in this process without an instance and through a running
// one, whose sync_now then fails; the pause outlives the instance.
TEST(Status, PauseAndResumeFromTheCommandLine) {
  const std::string exe = ombrix_executable();
  // Parses stdout as JSON without throwing. When the output is not an object, or lacks "paused",
  // the result is null.
  const auto paused_of = [](const testing::ProcessResult& result) {
    auto answer = nlohmann::json::parse(result.out, nullptr, false);
    return answer.is_object() ? answer.value("paused", nlohmann::json()) : nlohmann::json();
  };

  // An invalid duration and an extra argument are both usage errors, code 2.
  auto bad = run_process({exe, "pause", "5x"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("durée invalide : 5x"), std::string::npos) << bad.err;
  EXPECT_EQ(run_process({exe, "pause", "1h", "de plus"}).exit_code, 2);

  // With no instance the pause is still recorded. status exits with 3 yet shows the time left.
  auto timed = run_process({exe, "pause", "30m"});
  ASSERT_EQ(timed.exit_code, 0) << timed.err;
  EXPECT_EQ(paused_of(timed)["reason"], "user") << timed.out;
  EXPECT_TRUE(paused_of(timed)["until"].is_number_integer()) << timed.out;
  auto screen = run_process({exe, "status"});
  EXPECT_EQ(screen.exit_code, 3);
  EXPECT_NE(screen.out.find("encore 30 min (ombrix resume pour reprendre)"), std::string::npos)
      << screen.out;
  auto resumed = run_process({exe, "resume"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(paused_of(resumed).is_null()) << resumed.out;
  // After resume the pause line stays on the screen but shows no time left.
  screen = run_process({exe, "status"});
  EXPECT_NE(screen.out.find("En pause :"), std::string::npos) << screen.out;
  EXPECT_EQ(screen.out.find("encore"), std::string::npos) << screen.out;

  const std::string root = env("OMBRIX_TEST_ROOT");
  {
    // The block ends the instance before the next one starts. A pause with no duration has a null
    // "until", and sync_now is refused with code 1 while paused.
    testing::BackgroundProcess instance({exe, "--headless"}, root + "/pause.log");
    ASSERT_TRUE(wait_for_instance()) << testing::read_file(root + "/pause.log");
    auto paused = run_process({exe, "pause"});
    ASSERT_EQ(paused.exit_code, 0) << paused.err;
    EXPECT_EQ(paused_of(paused), (nlohmann::json{{"until", nullptr}, {"reason", "user"}}));
    auto refused = run_process({exe, "call", "sync_now"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Synchronisation en pause"), std::string::npos) << refused.err;
    screen = run_process({exe, "status"});
    EXPECT_EQ(screen.exit_code, 0);
    EXPECT_NE(screen.out.find("jusqu'à la reprise (ombrix resume)"), std::string::npos)
        << screen.out;
    EXPECT_EQ(instance.terminate(), 0);
  }
  {
    // The next instance starts paused, and resumes when told.
    testing::BackgroundProcess instance({exe, "--headless"}, root + "/pause-2.log");
    // The pause set through the first instance is read back by the second, which proves it was
    // stored outside that instance.
    ASSERT_TRUE(wait_for_instance()) << testing::read_file(root + "/pause-2.log");
    auto status = run_process({exe, "call", "get_sync_status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(paused_of(status), (nlohmann::json{{"until", nullptr}, {"reason", "user"}}));
    resumed = run_process({exe, "resume"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_TRUE(paused_of(resumed).is_null()) << resumed.out;
    EXPECT_EQ(run_process({exe, "call", "sync_now"}).exit_code, 0);
    EXPECT_EQ(instance.terminate(), 0);
  }
}

// The first "désactivée" line is the initial status. Each sync_now inside the predicate asks for a
// pass, and the loop repeats until the watch has printed a second such line.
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
  // Once the instance stops, the watch must exit by itself after printing "Ombrix s'est arrêté.".
  // terminate then only collects its exit code.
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
  // The `script` command is probed first so the test is skipped rather than failed where it is not
  // installed.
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
  // On a terminal each status line starts with a carriage return and an erase-to-end-of-line code,
  // so it overwrites the line before it.
  EXPECT_NE(out.find("\r\033[Kdésactivée"), std::string::npos) << out;
  EXPECT_NE(out.find("Ombrix s'est arrêté."), std::string::npos) << out;
}

TEST(Status, WatchWithoutAnInstanceSaysSo) {
  // Without an instance the watch ends at once with the same code 3 and message as `ombrix
  // status`.
  auto result = run_process({ombrix_executable(), "status", "--watch"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.out.find("Ombrix ne tourne pas"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace ombrix
