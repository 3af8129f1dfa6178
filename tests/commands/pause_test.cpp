// Pausing syncing against the development vault: a local change made while paused waits for the
// resume, a timed pause ends by itself, a pause in the middle of a download stops it without a
// part file, a metered connection pauses and resumes (the user's pause winning), and the pause
// outlives a restart.
#include "app/pause.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>

#include "app/connection.hpp"
#include "app/driver.hpp"
#include "application/application.hpp"
#include "config/config.hpp"
#include "platform/folders.hpp"
#include "platform/headless/log_notifier.hpp"
#include "platform/network_monitor.hpp"
#include "support/app_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/pass.hpp"
#include "sync/policy.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using commands::Caller;
using commands::CommandOutcome;
using commands::Json;

using testing::wait_until;

void connect(app::AppState& state) {
  const auto& vault = testing::vault();
  auto connection = app::make_connection(vault.webdav_url, vault.username, vault.token);
  ASSERT_TRUE(connection) << connection.error().message();
  state.set_connection(*connection);
}

// A zone of the vault's writable one for one test, empty.
std::string fresh_zone(const std::string& name) {
  const std::string zone = testing::vault().writable_zone + "/" + name;
  testing::remove_remote(zone);
  testing::make_remote_folder(zone);
  return zone;
}

// The download part files left anywhere under `root`.
std::vector<fs::path> part_files(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(sync::kPartSuffix)) found.push_back(it->path());
  }
  return found;
}

const Json kPausedUntilResumed = {{"until", nullptr}, {"reason", "user"}};

TEST(Pause, ALocalChangeMadeWhilePausedIsSentAfterTheResume) {
  const std::string zone = fresh_zone("pause-locale");
  testing::TempDir root;
  testing::AppFixture app(testing::synced_settings(testing::vault().webdav_url, root.path(), zone,
                                                   testing::vault().username));
  connect(app.state());
  ASSERT_TRUE(app::run_once(app.state()).result);  // the mirror is in place

  const CommandOutcome paused = app.call("pause_sync", {{"minutes", nullptr}});
  ASSERT_EQ(paused.kind, CommandOutcome::Kind::Answered) << paused.value.dump();
  EXPECT_EQ(paused.value["paused"], kPausedUntilResumed);
  EXPECT_EQ(paused.value["phase"], "idle");
  EXPECT_EQ(paused.value["message"], "Synchronisation en pause");
  EXPECT_EQ(config::load().pause, config::PauseState{});

  // The watcher records the change; the scheduler leaves it for after the pause.
  testing::write_file(root.path() / "pendant-la-pause.txt", "écrit en pause");
  app.state().changed = true;
  auto stop_scheduler = app::start_scheduler(app.state());

  // Asked for a pass, the command line hears an error, the page an answer and the status.
  const CommandOutcome from_line = app.call("sync_now");
  ASSERT_EQ(from_line.kind, CommandOutcome::Kind::Failed) << from_line.value.dump();
  EXPECT_EQ(from_line.value["message"], "Synchronisation en pause");
  const std::size_t events_before = app.events().size();
  const CommandOutcome from_page = app.call("sync_now", Json::object(), Caller::Page);
  ASSERT_EQ(from_page.kind, CommandOutcome::Kind::Answered) << from_page.value.dump();
  EXPECT_TRUE(from_page.value.is_null());
  ASSERT_TRUE(app.wait_for_events([&](const std::vector<testing::RecordedEvent>& events) {
    return events.size() > events_before && events.back().name == "sync:status" &&
           events.back().payload["paused"] == kPausedUntilResumed;
  }));
  // Retrying failed items runs no pass either.
  const CommandOutcome retried = app.call("retry_failed_items");
  ASSERT_EQ(retried.kind, CommandOutcome::Kind::Answered) << retried.value.dump();
  EXPECT_EQ(retried.value["paused"], kPausedUntilResumed);

  EXPECT_FALSE(testing::remote_exists(zone + "/pendant-la-pause.txt"));
  EXPECT_TRUE(app.state().changed.load());

  const CommandOutcome resumed = app.call("resume_sync");
  ASSERT_EQ(resumed.kind, CommandOutcome::Kind::Answered) << resumed.value.dump();
  EXPECT_TRUE(resumed.value["paused"].is_null());
  // The answer no longer tells a pause, nor does the status the page hears with it.
  EXPECT_NE(resumed.value["message"], "Synchronisation en pause") << resumed.value.dump();
  EXPECT_NE(app.state().status().message, std::optional<std::string>("Synchronisation en pause"));
  EXPECT_EQ(config::load().pause, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return testing::remote_exists(zone + "/pendant-la-pause.txt"); }));
  EXPECT_EQ(testing::read_remote_file(zone + "/pendant-la-pause.txt"), "écrit en pause");
  stop_scheduler();
  app.workers().wait_idle();
  testing::remove_remote(zone);
}

TEST(Pause, ATimedPauseEndsByItselfAndOnlyThePauseThatSetIt) {
  const std::string zone = fresh_zone("pause-minutee");
  testing::TempDir root;
  testing::AppFixture app(testing::synced_settings(testing::vault().webdav_url, root.path(), zone,
                                                   testing::vault().username));
  connect(app.state());
  ASSERT_TRUE(app::run_once(app.state()).result);
  // A minute of pause lasts 100 ms here.
  app.state().with_pause(
      [](app::AppState::PauseControl& pause) { pause.minute = std::chrono::milliseconds(100); });

  // A timed pause replaced by one until resumed: the first one's timer ends nothing.
  ASSERT_EQ(app.call("pause_sync", {{"minutes", 1}}).kind, CommandOutcome::Kind::Answered);
  ASSERT_EQ(app.call("pause_sync", {{"minutes", nullptr}}).kind, CommandOutcome::Kind::Answered);
  std::promise<void> timer_passed;
  app.main_loop().post_after(std::chrono::milliseconds(300), [&] { timer_passed.set_value(); });
  ASSERT_EQ(timer_passed.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  app.workers().wait_idle();
  ASSERT_TRUE(app.state().pause().has_value());
  EXPECT_EQ(app.state().pause()->until_ms, std::nullopt);

  const std::int64_t before = app::now_ms();
  const CommandOutcome paused = app.call("pause_sync", {{"minutes", 3}});
  ASSERT_EQ(paused.kind, CommandOutcome::Kind::Answered) << paused.value.dump();
  ASSERT_TRUE(paused.value["paused"]["until"].is_number_integer()) << paused.value.dump();
  const std::int64_t until = paused.value["paused"]["until"].get<std::int64_t>();
  EXPECT_GE(until, before + 300);
  EXPECT_LE(until, app::now_ms() + 300);
  EXPECT_EQ(config::load().pause, config::PauseState{until});

  // Written a while ago: the pass that follows the pause sends it at once (no scheduler here).
  testing::write_file(root.path() / "apres-la-pause.txt", "envoyé à la fin de la pause");
  fs::last_write_time(root.path() / "apres-la-pause.txt",
                      fs::file_time_type::clock::now() - std::chrono::minutes(1));
  app.state().changed = true;
  ASSERT_TRUE(wait_until([&] { return testing::remote_exists(zone + "/apres-la-pause.txt"); }));
  EXPECT_EQ(app.state().pause(), std::nullopt);
  EXPECT_EQ(config::load().pause, std::nullopt);
  app.workers().wait_idle();
  testing::remove_remote(zone);
}

TEST(Pause, DurationsOutOfRangeAreRefusedAndChangeNothing) {
  testing::TempDir root;
  testing::AppFixture app(testing::synced_settings(testing::vault().webdav_url, root.path(),
                                                   "/Famille", testing::vault().username));
  for (const Json& minutes : {Json(0), Json(10'081), Json(-5)}) {
    SCOPED_TRACE(minutes.dump());
    const CommandOutcome refused = app.call("pause_sync", {{"minutes", minutes}});
    ASSERT_EQ(refused.kind, CommandOutcome::Kind::Failed) << refused.value.dump();
    EXPECT_NE(refused.value["message"].get<std::string>().find("10080"), std::string::npos);
    EXPECT_EQ(app.state().pause(), std::nullopt);
  }
  EXPECT_EQ(app.call("pause_sync", {{"minutes", "30"}}).kind, CommandOutcome::Kind::Refused);
  EXPECT_EQ(app.call("pause_sync", {{"minutes", 10'080}}).kind, CommandOutcome::Kind::Answered);
}

// Forwards to the driver's sink; holds the pass at the first bytes of a download, its part file
// open, until the pass is asked to stop.
class HoldingDownloadSink final : public sync::SyncSink {
 public:
  HoldingDownloadSink(std::shared_ptr<sync::SyncSink> inner, std::stop_token stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  void on_activity(const sync::Activity& activity) override { inner_->on_activity(activity); }
  void on_progress(const sync::Progress& progress) override {
    inner_->on_progress(progress);
    if (progress.direction != sync::Direction::Down || progress.done == 0) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, stop_, [] { return false; });
  }

  static inline std::mutex mutex;  // guards held
  static inline std::condition_variable_any changed;
  static inline bool held = false;

 private:
  std::shared_ptr<sync::SyncSink> inner_;
  std::stop_token stop_;
};

TEST(Pause, PausingInTheMiddleOfADownloadStopsItAndLeavesNoPartFile) {
  const std::string zone = fresh_zone("pause-telechargement");
  testing::put_remote_file(zone + "/gros.bin", std::string(16 * 1024 * 1024, 'o'));
  testing::TempDir root;
  app::PassRunner runner = [](const sync::PassContext& context) {
    sync::PassContext held = context;
    held.sink = std::make_shared<HoldingDownloadSink>(context.sink, context.stop);
    return sync::run_pass(held);
  };
  testing::AppFixture app(testing::synced_settings(testing::vault().webdav_url, root.path(), zone,
                                                   testing::vault().username),
                          runner);
  connect(app.state());
  // The pause must stop the pass within 2 s: past that, it answers with the pass still running.
  app.state().set_stop_wait(std::chrono::seconds(2));

  app::kick(app.state());
  {
    std::unique_lock lock(HoldingDownloadSink::mutex);
    ASSERT_TRUE(HoldingDownloadSink::changed.wait_for(lock, std::chrono::seconds(30),
                                                      [] { return HoldingDownloadSink::held; }));
  }
  EXPECT_EQ(part_files(root.path()).size(), 1u);

  const CommandOutcome paused = app.call("pause_sync", {{"minutes", nullptr}});
  ASSERT_EQ(paused.kind, CommandOutcome::Kind::Answered) << paused.value.dump();
  EXPECT_FALSE(app.state().busy());
  EXPECT_TRUE(part_files(root.path()).empty());
  EXPECT_FALSE(fs::exists(root.path() / "gros.bin"));
  // The status is the pause's, not the stopped pass's interruption.
  const app::SyncStatus status = app.state().status();
  EXPECT_EQ(status.phase, app::Phase::Idle);
  EXPECT_EQ(status.message, "Synchronisation en pause");
  EXPECT_EQ(status.paused, (app::Pause{std::nullopt, app::PauseReason::User}));
  // Nothing was said to the user about a failure.
  EXPECT_TRUE(app.notifier().shown().empty());
  app.workers().wait_idle();
  testing::remove_remote(zone);
}

// A network monitor the test turns metered and back.
class FakeNetworkMonitor final : public platform::NetworkMonitor {
 public:
  explicit FakeNetworkMonitor(bool metered) : metered_(metered) {}
  bool is_metered() const override { return metered_.load(); }
  void on_change(std::function<void(bool)> changed) override {
    std::scoped_lock lock(mutex_);
    changed_ = std::move(changed);
  }
  // As the system does: the value, then the call.
  void set_metered(bool metered) {
    metered_ = metered;
    std::scoped_lock lock(mutex_);
    if (changed_) changed_(metered);
  }

 private:
  std::atomic<bool> metered_;
  std::mutex mutex_;  // guards changed_
  std::function<void(bool)> changed_;
};

// The application with the test's fakes, a network monitor among them; the settings and the
// vault's token are in place before it starts.
class MonitoredApplication {
 public:
  MonitoredApplication(const config::Settings& settings, bool metered, RunMode mode) {
    const auto config_dir = *platform::config_dir();
    fs::remove_all(config_dir);
    EXPECT_TRUE(config::save(settings));
    factory_.make_main_loop = [] { return std::make_unique<testing::ThreadMainLoop>(); };
    factory_.make_notifier = [](RunMode) {
      return std::make_unique<platform::headless::LogNotifier>();
    };
    factory_.make_secret_store = [] {
      auto store = std::make_unique<platform::MemorySecretStore>();
      (void)store->save("0123456789abcdef", testing::vault().token);
      return store;
    };
    factory_.make_opener = [](RunMode) { return std::make_unique<testing::RecordingOpener>(); };
    factory_.make_network_monitor = [this, metered]() -> std::unique_ptr<platform::NetworkMonitor> {
      auto monitor = std::make_unique<FakeNetworkMonitor>(metered);
      monitor_ = monitor.get();
      return monitor;
    };
    auto app = Application::set_up(factory_, mode);
    if (!app) throw std::runtime_error(app.error().message());
    app_ = std::move(*app);
  }
  ~MonitoredApplication() { app_->shut_down(); }

  app::AppState& state() { return app_->state(); }
  FakeNetworkMonitor& monitor() { return *monitor_; }
  Application& application() { return *app_; }

  CommandOutcome call(const std::string& name, Json args = Json::object()) {
    std::promise<CommandOutcome> promise;
    auto answered = promise.get_future();
    app_->dispatcher().dispatch(name, std::move(args), [&promise](CommandOutcome outcome) {
      promise.set_value(std::move(outcome));
    });
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      throw std::runtime_error("command " + name + " did not answer");
    return answered.get();
  }

 private:
  PlatformFactory factory_;
  FakeNetworkMonitor* monitor_ = nullptr;  // owned by the application
  std::unique_ptr<Application> app_;
};

std::optional<app::PauseReason> reason(app::AppState& state) {
  const auto pause = state.pause();
  if (!pause) return std::nullopt;
  return pause->reason;
}

TEST(Pause, AMeteredConnectionPausesAndAnUnmeteredOneResumesUnlessTheUserPaused) {
  const std::string zone = fresh_zone("pause-reseau");
  testing::TempDir root;
  MonitoredApplication app(testing::synced_settings(testing::vault().webdav_url, root.path(), zone,
                                                    testing::vault().username),
                           false, RunMode::Headless);
  app::AppState& state = app.state();
  // The scheduler's first pass puts the mirror in place.
  ASSERT_TRUE(wait_until([&] { return state.status().phase == app::Phase::Idle; }));
  EXPECT_EQ(state.pause(), std::nullopt);

  app.monitor().set_metered(true);
  ASSERT_TRUE(wait_until([&] { return reason(state) == app::PauseReason::Metered; }));
  app.application().workers().wait_idle();
  EXPECT_EQ(state.status().message, "Synchronisation en pause");
  testing::write_file(root.path() / "sur-le-forfait.txt", "attend le wifi");
  state.changed = true;
  const CommandOutcome refused = app.call("sync_now");
  ASSERT_EQ(refused.kind, CommandOutcome::Kind::Failed) << refused.value.dump();
  EXPECT_FALSE(testing::remote_exists(zone + "/sur-le-forfait.txt"));
  // Never saved: the network is asked again at the next start.
  EXPECT_EQ(config::load().pause, std::nullopt);

  app.monitor().set_metered(false);
  ASSERT_TRUE(wait_until([&] { return testing::remote_exists(zone + "/sur-le-forfait.txt"); }));
  EXPECT_EQ(state.pause(), std::nullopt);

  // The user's pause wins over the network's, and stays when the network is unmetered again.
  ASSERT_EQ(app.call("pause_sync", {{"minutes", nullptr}}).kind, CommandOutcome::Kind::Answered);
  app.monitor().set_metered(true);
  app.application().workers().wait_idle();
  EXPECT_EQ(reason(state), app::PauseReason::User);
  app.monitor().set_metered(false);
  app.application().workers().wait_idle();
  EXPECT_EQ(reason(state), app::PauseReason::User);
  // Resumed on a metered connection: the network's pause is what is left.
  app.monitor().set_metered(true);
  app.application().workers().wait_idle();
  const CommandOutcome resumed = app.call("resume_sync");
  ASSERT_EQ(resumed.kind, CommandOutcome::Kind::Answered) << resumed.value.dump();
  EXPECT_EQ(resumed.value["paused"], (Json{{"until", nullptr}, {"reason", "metered"}}));

  // Turning pauseOnMetered off on a metered connection resumes; turning it on pauses again.
  const auto set_pause_on_metered = [&](bool on) {
    return app.call(
        "set_sync_options",
        {{"pauseOnMetered", on}, {"maxDownloadKiBps", nullptr}, {"maxUploadKiBps", nullptr}});
  };
  ASSERT_EQ(set_pause_on_metered(false).kind, CommandOutcome::Kind::Answered);
  EXPECT_EQ(state.pause(), std::nullopt);
  ASSERT_EQ(set_pause_on_metered(true).kind, CommandOutcome::Kind::Answered);
  EXPECT_EQ(reason(state), app::PauseReason::Metered);
  app.application().workers().wait_idle();
  testing::remove_remote(zone);
}

TEST(Pause, ThePauseOutlivesARestartAndAnExpiredOneEndsAtStart) {
  testing::TempDir root;
  auto settings = testing::synced_settings(testing::vault().webdav_url, root.path(), "/Famille",
                                           testing::vault().username);
  {
    MonitoredApplication first(settings, false, RunMode::Call);
    const CommandOutcome paused = first.call("pause_sync", {{"minutes", 60}});
    ASSERT_EQ(paused.kind, CommandOutcome::Kind::Answered) << paused.value.dump();
  }
  const auto saved = config::load().pause;
  ASSERT_TRUE(saved && saved->until_ms) << "no timed pause saved";

  struct Case {
    const char* name;
    std::optional<config::PauseState> pause;
    std::optional<app::Pause> expected;
    std::optional<config::PauseState> kept;
  };
  const std::int64_t past = app::now_ms() - 1000;
  const Case cases[] = {
      {"timed, still running", saved, app::Pause{saved->until_ms, app::PauseReason::User}, saved},
      {"until resumed", config::PauseState{}, app::Pause{}, config::PauseState{}},
      {"timed, over", config::PauseState{past}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.pause = c.pause;
    MonitoredApplication restarted(settings, false, RunMode::Call);
    EXPECT_EQ(restarted.state().pause(), c.expected);
    EXPECT_EQ(restarted.state().status().paused, c.expected);
    EXPECT_EQ(config::load().pause, c.kept);
  }
}

}  // namespace
}  // namespace ombrix
