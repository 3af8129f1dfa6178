// The pass driver and the scheduler, with a pass that the test controls.
#include "app/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "app/connection.hpp"
#include "app/status_file.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"

namespace ombrix {
namespace {

using commands::CommandOutcome;

// A pass that blocks until released and counts how often it ran.
class GatedPass {
 public:
  // The pass records its run and its owner, wakes the waiters, then blocks until release. Because
  // released_ never resets, a pass released beforehand returns at once, and so does every later
  // run, each with the same outcome.
  app::PassRunner runner() {
    return [this](const sync::PassContext& context) -> Result<sync::PassSummary> {
      {
        std::scoped_lock lock(mutex_);
        ++runs_;
        last_owner_ = context.owner;
      }
      started_.notify_all();
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [this] { return released_; });
      return outcome_;
    };
  }
  // Returns false if fewer than the given number of runs have started within 10 s.
  bool wait_started(int runs) {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_ >= runs; });
  }
  // With no argument, the pass succeeds with an empty summary.
  void release(Result<sync::PassSummary> outcome = sync::PassSummary{}) {
    std::scoped_lock lock(mutex_);
    outcome_ = std::move(outcome);
    released_ = true;
    released_cv_.notify_all();
  }
  int runs() {
    std::scoped_lock lock(mutex_);
    return runs_;
  }
  sync::Owner last_owner() {
    std::scoped_lock lock(mutex_);
    return last_owner_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable started_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int runs_ = 0;
  sync::Owner last_owner_;
  Result<sync::PassSummary> outcome_ = sync::PassSummary{};
};

// Settings for the test drive URL, the given folder, zone /Famille and user lea.
config::Settings configured_settings(const std::filesystem::path& root) {
  return testing::synced_settings(testing::test_settings().webdav_url, root, "/Famille", "lea");
}

// The ASSERT inside a void helper returns only from the helper; the calling test carries on.
void connect(app::AppState& state) {
  auto connection = app::make_connection("http://127.0.0.1:9", "lea", "jeton-secret");
  ASSERT_TRUE(connection) << connection.error().message();
  state.set_connection(*connection);
}

// Keeps the phase of each sync:status event, in order, and ignores every other event.
std::vector<std::string> phases(const std::vector<testing::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events)
    if (event.name == "sync:status") out.push_back(event.payload["phase"].get<std::string>());
  return out;
}

// With test settings alone, one run yields a single "disabled" status event. The second fixture is
// connected but has no zone, and the runner must never be called.
TEST(Driver, WithoutConnectionOrFolderTheStatusIsDisabled) {
  testing::AppFixture app(testing::test_settings());
  app::run_once(app.state());
  EXPECT_EQ(app.state().status().phase, app::Phase::Disabled);
  EXPECT_EQ(phases(app.events()), std::vector<std::string>{"disabled"});

  // Connected but no zone: still disabled, and no pass runs.
  GatedPass pass;
  auto settings = configured_settings(app.dir().path());
  settings.sync_zone.reset();
  testing::AppFixture no_zone(settings, pass.runner());
  connect(no_zone.state());
  app::run_once(no_zone.state());
  EXPECT_EQ(pass.runs(), 0);
  EXPECT_EQ(no_zone.state().status().phase, app::Phase::Disabled);
}

// The first thread's pass is held, so the second run_once and sync_now both return while it runs.
// The run count stays at 1, and only two status events appear, which shows the dropped calls
// published none.
TEST(Driver, ConcurrentRequestsRunOnePassAndSyncNowAnswersAtOnce) {
  GatedPass pass;
  testing::TempDir root;
  testing::AppFixture app(configured_settings(root.path()), pass.runner());
  connect(app.state());

  std::thread first([&] { app::run_once(app.state()); });
  ASSERT_TRUE(pass.wait_started(1));
  // A second driver call while the pass runs is dropped at once...
  app::run_once(app.state());
  // ...and so is sync_now, which answers null without waiting for the running pass.
  auto answer = app.call("sync_now");
  EXPECT_EQ(answer.kind, CommandOutcome::Kind::Answered);
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(pass.runs(), 1);

  pass.release();
  first.join();
  EXPECT_EQ(phases(app.events()), (std::vector<std::string>{"syncing", "idle"}));
  const auto status = app.state().status();
  EXPECT_EQ(status.message.value_or(""), "À jour");
  EXPECT_TRUE(status.last_sync.has_value());
  EXPECT_FALSE(app.state().busy());
  // The owner handed to the pass is this account's, with the token's fingerprint, not the token.
  EXPECT_EQ(pass.last_owner().user, "lea");
  EXPECT_EQ(pass.last_owner().zone, "/Famille");
  EXPECT_EQ(pass.last_owner().credential, sync::owner_fingerprint("jeton-secret"));
}

// A first fixture runs a successful pass to obtain a last_sync time, and a second one is seeded
// with that status before its pass fails. The failure must set Error with the error's message,
// keep last_sync, log exactly one line with a duration, and show one notification.
TEST(Driver, FailedPassSetsErrorKeepsLastSyncAndLogs) {
  GatedPass pass;
  testing::TempDir root;
  testing::AppFixture app(configured_settings(root.path()), pass.runner());
  connect(app.state());
  pass.release(sync::PassSummary{});
  app::run_once(app.state());
  const auto last_sync = app.state().status().last_sync;
  ASSERT_TRUE(last_sync.has_value());

  GatedPass failing;
  // Released before the run, so the pass returns the unauthorized error as soon as it starts.
  failing.release(AppError::unauthorized());
  testing::AppFixture failing_app(configured_settings(root.path()), failing.runner());
  connect(failing_app.state());
  failing_app.state().store_status(app.state().status());
  testing::LogCapture logs;
  app::run_once(failing_app.state());
  const auto status = failing_app.state().status();
  EXPECT_EQ(status.phase, app::Phase::Error);
  EXPECT_EQ(status.message.value_or(""), AppError::unauthorized().message());
  EXPECT_EQ(status.last_sync, last_sync);
  const auto failed = logs.matching("passe de synchronisation en échec : Identifiants refusés");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find(" (après "), std::string::npos) << failed[0].message;
  // A rejected token is notified at its first failure.
  auto shown = failing_app.notifier().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "La synchronisation ne passe plus");
  EXPECT_FALSE(failing_app.state().busy());
}

// sync_now answers with the failure of the pass it ran itself, code "read_only". The same error is
// written to the status file next to the state database.
TEST(Driver, SyncNowAnswersTheErrorOfItsOwnPassAndKeepsItInTheStatusFile) {
  GatedPass failing;
  failing.release(AppError::read_only());
  testing::TempDir root;
  testing::AppFixture app(configured_settings(root.path()), failing.runner());
  connect(app.state());
  auto answer = app.call("sync_now");
  ASSERT_EQ(answer.kind, CommandOutcome::Kind::Failed) << answer.value.dump();
  EXPECT_EQ(answer.value["code"], "read_only");
  // The outcome outlives the process: it is kept beside the state database.
  auto kept = app::load_status_file(app::status_file_for(app.state().database().file()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->phase, app::Phase::Error);
  EXPECT_EQ(kept->message.value_or(""), AppError::read_only().message());
}

// Items that fail among good ones: the pass succeeded for its caller and its status, the list
// travels with the status (and the status file), and retry_failed_items runs a pass now and
// answers the status it ends with.
TEST(Driver, FailedItemsMakeASuccessWithWarningsAndRetryRunsAPass) {
  // One upload and one failed item: the phase stays Idle, the message counts both, and the failed
  // item travels in the status and in the status file.
  GatedPass pass;
  sync::PassSummary summary;
  summary.uploaded = 2;
  const sync::FailedItem film{"/Famille/Film.mkv", "Fichier trop volumineux pour le coffre (413).",
                              "PUT http://h/Famille/Film.mkv → 413 Payload Too Large",
                              1'700'000'000'123};
  summary.failures = {film};
  pass.release(summary);
  testing::TempDir root;
  testing::AppFixture app(configured_settings(root.path()), pass.runner());
  connect(app.state());
  auto answer = app.call("sync_now");
  ASSERT_EQ(answer.kind, CommandOutcome::Kind::Answered) << answer.value.dump();
  const app::SyncStatus status = app.state().status();
  EXPECT_EQ(status.phase, app::Phase::Idle);
  EXPECT_EQ(status.message, "2 fichiers envoyés · 1 fichier en échec");
  EXPECT_TRUE(status.last_sync.has_value());
  EXPECT_EQ(status.failed_items, std::vector<sync::FailedItem>{film});
  auto kept = app::load_status_file(app::status_file_for(app.state().database().file()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->failed_items, std::vector<sync::FailedItem>{film});

  const int runs = pass.runs();
  auto retried = app.call("retry_failed_items");
  ASSERT_EQ(retried.kind, CommandOutcome::Kind::Answered) << retried.value.dump();
  // retry_failed_items runs exactly one more pass. That pass is already released with the same
  // summary, so the answered status still lists the same failed item.
  EXPECT_EQ(pass.runs(), runs + 1);
  EXPECT_EQ(retried.value["phase"], "idle");
  ASSERT_EQ(retried.value["failedItems"].size(), 1u);
  EXPECT_EQ(retried.value["failedItems"][0]["path"], "/Famille/Film.mkv");
  EXPECT_EQ(retried.value["failedItems"][0]["at"], film.at_ms);
}

// The end line must carry each count in a fixed order. The single conflict shows as "1 conflits"
// because the count is the size of the conflicts list.
TEST(Driver, EachPassLogsItsStartAndItsEndWithCounts) {
  GatedPass pass;
  testing::TempDir root;
  testing::AppFixture app(configured_settings(root.path()), pass.runner());
  connect(app.state());
  sync::PassSummary summary;
  summary.downloaded = 2;
  summary.uploaded = 3;
  summary.moved = 4;
  summary.removed_local = 5;
  summary.removed_remote = 6;
  summary.conflicts = {"a (conflit).txt"};
  summary.locked = 7;
  pass.release(summary);
  testing::LogCapture logs;
  app::run_once(app.state());
  ASSERT_EQ(logs.matching("passe de synchronisation commencée : zone /Famille").size(), 1u);
  const auto ended = logs.matching("passe de synchronisation terminée en ");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, log::Level::Info);
  const std::string& line = ended[0].message;
  for (const char* part : {" s : 2 reçus, 3 envoyés, 4 déplacés, 5 supprimés localement, ",
                           "6 supprimés sur le drive, 1 conflits, 7 en attente"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(line.find(part), std::string::npos) << line;
  }
  // The start comes before the end.
  const auto all = logs.records();
  // Each index keeps the last record whose message contains its word. A start line that is missing
  // leaves start_at at all.size(), and then the check fails.
  std::size_t start_at = all.size(), end_at = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].message.find("commencée") != std::string::npos) start_at = i;
    if (all[i].message.find("terminée") != std::string::npos) end_at = i;
  }
  EXPECT_LT(start_at, end_at);
}

// The same folder serves both runs. With 0 deferred files the change flag ends cleared, and with 1
// it stays set, while the phase is Idle in both cases.
TEST(Driver, FilesLeftForTheNextPassKeepTheChangeFlagSet) {
  testing::TempDir root;
  for (const std::uint64_t deferred : {0u, 1u}) {
    SCOPED_TRACE(deferred);
    GatedPass pass;
    sync::PassSummary summary;
    summary.uploaded = 1;
    summary.deferred = deferred;
    pass.release(summary);
    testing::AppFixture app(configured_settings(root.path()), pass.runner());
    connect(app.state());
    app::run_once(app.state());
    EXPECT_EQ(app.state().changed.load(), deferred > 0);
    EXPECT_EQ(app.state().status().phase, app::Phase::Idle);
  }
}

// Held deletions turn the pass into an error whose message begins with the held count, and they
// yield exactly one notification.
TEST(Driver, HeldDeletionsGiveAnErrorAndOneNotification) {
  GatedPass pass;
  sync::PassSummary held;
  held.held_remote = 30;
  held.held_new = true;
  pass.release(held);
  testing::TempDir root;
  testing::AppFixture app(configured_settings(root.path()), pass.runner());
  connect(app.state());
  app::run_once(app.state());
  const auto status = app.state().status();
  EXPECT_EQ(status.phase, app::Phase::Error);
  // rfind with position 0 can only match at the start, so this is a prefix test that must return
  // 0.
  EXPECT_EQ(status.message.value_or("").rfind("30 suppressions retenues dans le coffre", 0), 0u);
  ASSERT_EQ(app.notifier().shown().size(), 1u);
  EXPECT_EQ(app.notifier().shown()[0].title, "Suppressions retenues — rien n'a été supprimé");
}

// With notifications off, nothing is shown, yet the alert state still has failure_notified set
// after the failing pass.
TEST(Driver, NotificationsOffShowNothing) {
  GatedPass failing;
  failing.release(AppError::unauthorized());
  testing::TempDir root;
  auto settings = configured_settings(root.path());
  settings.notifications = false;
  testing::AppFixture app(settings, failing.runner());
  connect(app.state());
  app::run_once(app.state());
  EXPECT_TRUE(app.notifier().shown().empty());
  EXPECT_TRUE(
      app.state().with_alert([](app::AlertState& alert) { return alert.failure_notified; }));
}

// The pass is released in advance, so each scheduled pass returns at once. The first check runs a
// pass without waiting for a change, and setting the change flag leads to a second pass.
TEST(Scheduler, FirstCheckRunsAPassAtOnceAndAChangeRunsAnother) {
  GatedPass pass;
  pass.release();
  testing::TempDir root;
  testing::AppFixture app(configured_settings(root.path()), pass.runner());
  connect(app.state());
  auto stop = app::start_scheduler(app.state());
  EXPECT_TRUE(pass.wait_started(1));
  app.state().changed = true;
  EXPECT_TRUE(pass.wait_started(2));  // within a tick or two
  stop();
  // The pass that the scheduler ran for the change has cleared the flag again.
  EXPECT_FALSE(app.state().changed.load());
}

}  // namespace
}  // namespace ombrix
