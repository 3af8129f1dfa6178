/*
 * Runs a main loop on its own thread that drains a task queue fed by post() and by due timers,
 * provides notifier and opener fakes that record their calls under their own mutexes, and
 * assembles AppFixture. The fixture opens a state database under its temporary folder, records
 * every hub event, and builds an AppState over these fakes with a dispatcher on top. Tests run
 * commands through call(), which blocks on a promise the dispatcher fulfils, and wait on events
 * through wait_for_events(), which each recorded event wakes.
 */
#include "support/app_fixture.hpp"

#include <future>

#include "config/config.hpp"

namespace ombrix::testing {

ThreadMainLoop::ThreadMainLoop()
    : thread_([this](std::stop_token stop) {
        // Each turn takes one task under the lock and then runs it with the lock released, so a
        // task may itself post or post_after without deadlocking.
        while (true) {
          std::function<void()> task;
          {
            std::unique_lock lock(mutex_);
            while (true) {
              // Checked before anything else, so once stop is requested no queued or due task
              // runs, even if some are still waiting.
              if (stop.stop_requested()) return;
              // Timers that are due join the queue, in their order.
              const auto now = std::chrono::steady_clock::now();
              // The multimap is ordered by due time and keeps equal times in insertion order, so
              // due timers enter the queue in that order and after tasks posted earlier.
              while (!timers_.empty() && timers_.begin()->first <= now) {
                queue_.push_back(std::move(timers_.begin()->second));
                timers_.erase(timers_.begin());
              }
              if (!queue_.empty()) break;
              if (timers_.empty()) {
                // The stop-token overload also returns when stop is requested; the outer loop then
                // sees the request and leaves.
                ready_.wait(lock, stop, [this] { return !queue_.empty() || !timers_.empty(); });
              } else {
                // Woken early by a new task or a timer due sooner.
                const auto due = timers_.begin()->first;
                ready_.wait_until(lock, stop, due, [this, due] {
                  // Only this thread removes timers, so timers_ is still non-empty here; a new
                  // earlier timer changes begin() and ends the wait so the deadline is recomputed.
                  return !queue_.empty() || timers_.begin()->first != due;
                });
              }
            }
            task = std::move(queue_.front());
            queue_.pop_front();
          }
          task();
        }
      }) {}

ThreadMainLoop::~ThreadMainLoop() {
  thread_.request_stop();
  thread_.join();
}

void ThreadMainLoop::post(std::function<void()> task) {
  {
    std::scoped_lock lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void ThreadMainLoop::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::scoped_lock lock(mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  ready_.notify_one();
}

// True only inside tasks run by this loop's thread, which is what callers use to tell whether they
// are already on the main loop.
bool ThreadMainLoop::is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

void RecordingNotifier::notify(const std::string& title, const std::string& body) {
  std::scoped_lock lock(mutex_);
  shown_.push_back({title, body});
}

std::vector<Notified> RecordingNotifier::shown() const {
  std::scoped_lock lock(mutex_);
  return shown_;
}

Status RecordingOpener::open_url(const std::string& url) {
  {
    std::scoped_lock lock(mutex_);
    opened_.push_back(url);
  }
  // on_open runs after the URL is recorded and outside the lock, so it may call opened() itself;
  // without it every open succeeds.
  return on_open ? on_open(url) : ok();
}

Status RecordingOpener::open_path(const std::filesystem::path& path) {
  // Paths land in the same record as URLs, as their string form.
  return open_url(path.string());
}

std::vector<std::string> RecordingOpener::opened() const {
  std::scoped_lock lock(mutex_);
  return opened_;
}

config::Settings test_settings() {
  config::Settings settings = config::default_settings();
  return settings;
}

config::Settings synced_settings(const std::string& webdav_url, const std::filesystem::path& root,
                                 const std::string& zone, const std::string& username) {
  config::Settings settings = config::default_settings();
  settings.webdav_url = webdav_url;
  settings.sync_root = root;
  settings.sync_zone = zone;
  settings.username = username;
  settings.space_id = "0123456789abcdef";
  return settings;
}

AppFixture::AppFixture(config::Settings settings, app::PassRunner pass_runner,
                       platform::Trash* trash, platform::Autostart* autostart,
                       files::LocalFs* local_fs)
    : workers_(std::make_unique<runtime::WorkerPool>("test-runtime", 4)),
      blocking_(std::make_unique<runtime::WorkerPool>("test-blocking", 2)) {
  // The database lives in the fixture's temporary folder, so each fixture starts from an empty
  // state.
  auto database = state::StateDb::open(dir_ / "config" / "state.db");
  if (!database) throw std::runtime_error(database.error().message());
  // notify_all wakes every wait_for_events caller, and each one re-checks its own predicate.
  subscription_ =
      hub_.subscribe([this](std::string_view name, const nlohmann::ordered_json& payload) {
        std::scoped_lock lock(events_mutex_);
        events_.push_back({std::string(name), payload});
        events_changed_.notify_all();
      });
  // The services hold references to fixture members, which are declared before state_ and so
  // outlive it; the default stop token never requests a stop.
  state_ = std::make_unique<app::AppState>(
      std::move(settings), std::move(*database),
      app::AppServices{main_loop_, *workers_, *blocking_, hub_, notifier_, secrets_, opener_,
                       asset_scope_, platform::FileWatcherFactory(), std::move(pass_runner),
                       std::stop_token(), trash, autostart, local_fs});
  table_ = commands::build_command_table();
  dispatcher_ = std::make_unique<commands::Dispatcher>(*state_, table_, main_loop_, *workers_);
}

AppFixture::~AppFixture() {
  // Tasks still running use the state: let them end before it goes.
  workers_->stop();
  blocking_->stop();
  // events_ is declared after hub_ and is destroyed first, so the callback must be removed before
  // then.
  hub_.unsubscribe(subscription_);
}

std::vector<RecordedEvent> AppFixture::events() const {
  std::scoped_lock lock(events_mutex_);
  return events_;
}

bool AppFixture::wait_for_events(
    const std::function<bool(const std::vector<RecordedEvent>&)>& predicate) {
  std::unique_lock lock(events_mutex_);
  // The predicate is checked at once and after each event, while events_mutex_ is held, so it must
  // not call events(); the result is false if it still fails after ten seconds.
  return events_changed_.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return predicate(events_); });
}

commands::CommandOutcome AppFixture::call(const std::string& name, commands::Json args,
                                          commands::Caller caller) {
  std::promise<commands::CommandOutcome> promise;
  auto answered = promise.get_future();
  dispatcher_->dispatch(
      name, std::move(args),
      [&promise](commands::CommandOutcome outcome) { promise.set_value(std::move(outcome)); },
      caller);
  // A command that never answers fails the test with its name after sixty seconds instead of
  // hanging.
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("command " + name + " did not answer");
  return answered.get();
}

}  // namespace ombrix::testing
