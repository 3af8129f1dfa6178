// An app::AppState wired to fakes that behave: a main loop running on its own thread, a worker
// pool, an event hub whose events are recorded, a recording notifier, an in-memory secret store,
// and a state database in a temporary folder. For tests of commands, the driver and the dispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "platform/headless/asset_allow_list.hpp"
#include "platform/main_thread.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "runtime/event_hub.hpp"
#include "runtime/worker_pool.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::testing {

// A main loop on a thread of its own: tasks run there one at a time, in order.
class ThreadMainLoop final : public platform::MainLoop {
 public:
  ThreadMainLoop();
  ~ThreadMainLoop() override;
  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool is_current() const override;
  void run() override {}
  void quit() override {}
  void quit_on_signals() override {}
  std::thread::id thread_id() const { return thread_.get_id(); }

 private:
  std::mutex mutex_;  // guards queue_ and timers_
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  // Tasks waiting for their time, by due time (then in the order posted).
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  std::jthread thread_;
};

struct Notified {
  std::string title;
  std::string body;
};

class RecordingNotifier final : public platform::Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override;
  std::vector<Notified> shown() const;

 private:
  mutable std::mutex mutex_;  // guards shown_
  std::vector<Notified> shown_;
};

class RecordingOpener final : public platform::Opener {
 public:
  Status open_url(const std::string& url) override;
  Status open_path(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;
  std::function<Status(const std::string&)> on_open;  // set by a test to answer or fail

 private:
  mutable std::mutex mutex_;  // guards opened_
  std::vector<std::string> opened_;
};

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class AppFixture {
 public:
  // `trash`, `autostart` and `local_fs`, when given, outlive the fixture; without a trash nothing
  // is trashed, without a `local_fs` passes and the status file use the real disk.
  explicit AppFixture(config::Settings settings = {}, app::PassRunner pass_runner = {},
                      platform::Trash* trash = nullptr, platform::Autostart* autostart = nullptr,
                      files::LocalFs* local_fs = nullptr);
  ~AppFixture();

  app::AppState& state() { return *state_; }
  platform::MemorySecretStore& secrets() { return secrets_; }
  RecordingNotifier& notifier() { return notifier_; }
  RecordingOpener& opener() { return opener_; }
  platform::headless::AssetAllowList& asset_scope() { return asset_scope_; }
  ThreadMainLoop& main_loop() { return main_loop_; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }
  runtime::EventHub& hub() { return hub_; }
  runtime::WorkerPool& workers() { return *workers_; }
  const TempDir& dir() const { return dir_; }

  std::vector<RecordedEvent> events() const;
  // Waits (up to a deadline) until `predicate` holds for the recorded events.
  bool wait_for_events(const std::function<bool(const std::vector<RecordedEvent>&)>& predicate);

  // Runs a command through the dispatcher and waits for its outcome.
  commands::CommandOutcome call(const std::string& name,
                                commands::Json args = commands::Json::object(),
                                commands::Caller caller = commands::Caller::CommandLine);

 private:
  TempDir dir_;
  ThreadMainLoop main_loop_;
  std::unique_ptr<runtime::WorkerPool> workers_;
  std::unique_ptr<runtime::WorkerPool> blocking_;
  runtime::EventHub hub_;
  RecordingNotifier notifier_;
  platform::MemorySecretStore secrets_;
  RecordingOpener opener_;
  platform::headless::AssetAllowList asset_scope_;
  std::unique_ptr<app::AppState> state_;
  commands::CommandTable table_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  int subscription_ = 0;
  mutable std::mutex events_mutex_;  // guards events_
  std::condition_variable events_changed_;
  std::vector<RecordedEvent> events_;
};

// Settings with the defaults and nothing else set.
config::Settings test_settings();

// The defaults, set up to sync `zone` of the drive at `webdav_url` into `root` as `username`
// (with a made-up space), as a paired and configured computer has them.
config::Settings synced_settings(const std::string& webdav_url, const std::filesystem::path& root,
                                 const std::string& zone, const std::string& username);

}  // namespace ombrix::testing
