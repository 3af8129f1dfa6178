// Stopping a running pass: folder, zone and space changes take the busy flag over, a stalled
// drive ends the pass with a network error, and the scheduler keeps a change it could not sync.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/connection.hpp"
#include "app/driver.hpp"
#include "app/status_file.hpp"
#include "state/state_db.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/pass.hpp"
#include "webdav/http_client.hpp"
#include "webdav/stalling_drive.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using commands::CommandOutcome;

// Waits for a condition, polling, up to a deadline.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void connect(app::AppState& state, const std::string& url, const std::string& user,
             const std::string& token) {
  auto connection = app::make_connection(url, user, token);
  ASSERT_TRUE(connection) << connection.error().message();
  state.set_connection(*connection);
}

// A pass that holds until released, or until its stop token is requested.
class StoppablePass {
 public:
  app::PassRunner runner() {
    return [this](const sync::PassContext& context) -> Result<sync::PassSummary> {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, context.stop, [this] { return released_; });
      stopped_ = context.stop.stop_requested();
      if (stopped_) return AppError::other("Synchronisation interrompue.");
      return sync::PassSummary{};
    };
  }
  bool wait_started(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= count; });
  }
  void release() {
    std::scoped_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool stopped() {
    std::scoped_lock lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable_any changed_;
  int started_ = 0;
  bool released_ = false;
  bool stopped_ = false;
};

TEST(PassCancel, FolderAndZoneChangesStopTheRunningPassAndWaitForIt) {
  const char* const cases[] = {"set_sync_root", "set_sync_zone", "set_hosts", "disconnect"};
  for (const std::string command : cases) {
    SCOPED_TRACE(command);
    StoppablePass pass;
    testing::TempDir root;
    testing::TempDir other;
    testing::AppFixture app(
        testing::synced_settings("http://127.0.0.1:9", root.path(), "/Famille", "lea"),
        pass.runner());
    connect(app.state(), "http://127.0.0.1:9", "lea", "jeton");
    std::jthread running([&] { (void)app::run_once(app.state()); });
    ASSERT_TRUE(pass.wait_started(1));
    commands::Json args = commands::Json::object();
    if (command == "set_sync_root") args = {{"path", other.path().string()}, {"adopt", false}};
    if (command == "set_sync_zone") args = {{"path", "/Travail"}};
    if (command == "set_hosts")
      args = {{"webdavUrl", "http://127.0.0.1:10"}, {"appUrl", "http://127.0.0.1:11"}};
    // Answered without the pass being released: the command stopped it.
    const CommandOutcome answer = app.call(command, args);
    EXPECT_EQ(answer.kind, CommandOutcome::Kind::Answered) << answer.value.dump();
    EXPECT_TRUE(pass.stopped());
    running.join();
    // The stopped pass is neither notified nor counted as a failure run.
    EXPECT_TRUE(app.notifier().shown().empty());
    EXPECT_FALSE(app.state().with_alert([](app::AlertState& a) { return a.failing_since; }));
    // ...and leaves the last real outcome in the status file (here: none yet).
    EXPECT_FALSE(fs::exists(app::status_file_for(app.state().database().file())));
    pass.release();
    app.workers().wait_idle();
  }
}

TEST(PassCancel, CancelPassAndWaitEndsAPassThatHonoursItsStopToken) {
  StoppablePass pass;
  testing::TempDir root;
  testing::AppFixture app(
      testing::synced_settings("http://127.0.0.1:9", root.path(), "/Famille", "lea"),
      pass.runner());
  connect(app.state(), "http://127.0.0.1:9", "lea", "jeton");
  EXPECT_TRUE(app.state().cancel_pass_and_wait());  // nothing runs: at once
  std::jthread running([&] { (void)app::run_once(app.state()); });
  ASSERT_TRUE(pass.wait_started(1));
  EXPECT_TRUE(app.state().cancel_pass_and_wait());
  EXPECT_FALSE(app.state().busy());
  EXPECT_TRUE(pass.stopped());
}

TEST(Scheduler, ATickThatFindsAPassRunningKeepsTheChangeFlag) {
  StoppablePass pass;
  testing::TempDir root;
  testing::AppFixture app(
      testing::synced_settings("http://127.0.0.1:9", root.path(), "/Famille", "lea"),
      pass.runner());
  connect(app.state(), "http://127.0.0.1:9", "lea", "jeton");
  std::jthread running([&] { (void)app::run_once(app.state()); });
  ASSERT_TRUE(pass.wait_started(1));

  testing::LogCapture logs;
  app.state().changed = true;
  auto stop_scheduler = app::start_scheduler(app.state());
  // The scheduler's first tick finds the pass running and must not lose the change.
  ASSERT_TRUE(wait_until([&] { return !logs.matching("une passe est déjà en cours").empty(); }));
  pass.release();
  running.join();
  // A later tick runs the pass for the change.
  EXPECT_TRUE(pass.wait_started(2));
  stop_scheduler();
}

TEST(PassStall, AStalledDownloadEndsThePassInErrorAndTheNextPassWorks) {
  webdav::set_stall_time(std::chrono::milliseconds(1500));
  // The first download stops mid-body and never sends another byte; later downloads are whole.
  testing::StallingDrive drive(
      {{"gros.txt", "contenu complet du fichier", testing::StallingDrive::Stall::First}});
  testing::TempDir root;
  testing::AppFixture app(testing::synced_settings(drive.url(), root.path(), "/Zone", "lea"));
  connect(app.state(), drive.url(), "lea", "jeton");

  const app::PassRun stalled = app::run_once(app.state());
  ASSERT_FALSE(stalled.result);
  EXPECT_EQ(stalled.result.error().kind(), ErrorKind::Network)
      << stalled.result.error().diagnostic();
  EXPECT_EQ(app.state().status().phase, app::Phase::Error);
  EXPECT_FALSE(app.state().busy());

  const app::PassRun next = app::run_once(app.state());
  EXPECT_TRUE(next.result) << next.result.error().diagnostic();
  EXPECT_EQ(app.state().status().phase, app::Phase::Idle);
  EXPECT_EQ(testing::read_file((root.path() / "gros.txt").string()), "contenu complet du fichier");
  webdav::set_stall_time(webdav::kDefaultStallTime);
}

// Forwards to the driver's sink; holds the pass after its tenth download until released or
// stopped, so that a command lands in the middle of a long download.
class HoldingSink final : public sync::SyncSink {
 public:
  HoldingSink(std::shared_ptr<sync::SyncSink> inner, std::stop_token stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  void on_activity(const sync::Activity& activity) override {
    inner_->on_activity(activity);
    if (activity.kind != sync::ActivityKind::Downloaded) return;
    std::unique_lock lock(mutex_);
    if (++downloads_ != 10) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop_, [this] { return released_; });
  }
  void on_progress(const sync::Progress& progress) override { inner_->on_progress(progress); }

  static inline std::mutex mutex_;  // guards the statics below
  static inline std::condition_variable_any changed_;
  static inline int downloads_ = 0;
  static inline bool held_ = false;
  static inline bool released_ = false;

 private:
  std::shared_ptr<sync::SyncSink> inner_;
  std::stop_token stop_;
};

TEST(PassCancel, FolderChangeDuringALargeDownloadLeavesNoBasesAndDeletesNothing) {
  const auto& vault = testing::vault();
  const std::string zone = vault.writable_zone + "/changement-dossier";
  testing::remove_remote(zone);
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i)
    testing::put_remote_file(zone + "/f" + std::to_string(i) + ".txt",
                             "fichier " + std::to_string(i));

  testing::TempDir first;
  testing::TempDir second;
  bool hold = true;  // only the first pass is held
  app::PassRunner runner = [&hold](const sync::PassContext& context) {
    sync::PassContext held = context;
    if (std::exchange(hold, false))
      held.sink = std::make_shared<HoldingSink>(context.sink, context.stop);
    return sync::run_pass(held);
  };
  testing::AppFixture app(testing::synced_settings(vault.webdav_url, first.path(), zone, "lea"),
                          runner);
  connect(app.state(), vault.webdav_url, vault.username, vault.token);

  app::kick(app.state());
  {
    std::unique_lock lock(HoldingSink::mutex_);
    ASSERT_TRUE(HoldingSink::changed_.wait_for(lock, std::chrono::seconds(30),
                                               [] { return HoldingSink::held_; }));
  }
  const CommandOutcome changed =
      app.call("set_sync_root", {{"path", second.path().string()}, {"adopt", false}});
  ASSERT_EQ(changed.kind, CommandOutcome::Kind::Answered) << changed.value.dump();
  {
    std::scoped_lock lock(HoldingSink::mutex_);
    HoldingSink::released_ = true;
    HoldingSink::changed_.notify_all();
  }
  app.workers().wait_idle();
  // The next pass, for the new folder, must bring every file down and delete nothing.
  const app::PassRun next = app::run_once(app.state());
  EXPECT_TRUE(next.result) << next.result.error().diagnostic();
  int on_drive = 0;
  int in_new_folder = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    on_drive += testing::remote_exists(zone + "/" + name) ? 1 : 0;
    in_new_folder += fs::exists(second.path() / name) ? 1 : 0;
  }
  EXPECT_EQ(on_drive, kFiles);
  EXPECT_EQ(in_new_folder, kFiles);
  testing::remove_remote(zone);
}

}  // namespace
}  // namespace ombrix
