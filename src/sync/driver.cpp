#include "sync/driver.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/connection.hpp"
#include "log.hpp"
#include "platform/notifier.hpp"
#include "runtime/worker_pool.hpp"
#include "sync/events.hpp"
#include "sync/pass.hpp"
#include "sync/status.hpp"

namespace ombrix::sync {
namespace {

// Stores the status, then sends "sync:status" outside the status lock.
void set_status(commands::AppState& state, const SyncStatus& status) {
  state.store_status(status);
  publish_status(state.services().events, status);
}

// Clears the busy flag however the pass ends.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {}
  ~BusyGuard() { busy_.store(false); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::atomic<bool>& busy_;
};

}  // namespace

void run_once(commands::AppState& state) {
  const config::Settings settings = state.settings();
  const auto connection = state.connection();
  if (!connection || !settings.sync_root || !settings.sync_zone) {
    set_status(state, disabled_status(state.status()));
    return;
  }
  PassContext context{
      connection->client,
      *settings.sync_root,
      *settings.sync_zone,
      settings.device_name,
      Owner{connection->client.username(), connection->client.base_url(), *settings.sync_zone,
            connection->token_fingerprint},
      state.database(),
      std::make_shared<EventSyncSink>(state.services().events),
      state.services().trash,
      settings.deletion_guard_percent,
  };

  bool expected = false;
  if (!state.busy.compare_exchange_strong(expected, true)) return;
  std::vector<Notification> notifications;
  Result<PassSummary> result = AppError::other("aucune passe");
  {
    BusyGuard busy(state.busy);
    set_status(state, syncing_status(state.status()));
    const auto& runner = state.services().pass_runner;
    result = runner ? runner(context) : run_pass(context);
    notifications =
        state.with_alert([&](AlertState& alert) { return after_pass(alert, result, unix_now()); });
  }
  if (!result) {
    log::warning(log::kSync, "passe de synchronisation en échec : {}", result.error().message());
  }
  // Files still being written were left alone: the scheduler's next tick runs the pass that
  // sends them.
  if (result && result->deferred > 0) state.changed.store(true);
  set_status(state, finished_status(state.status(), result, unix_now()));
  show_notifications(state.services().notifier, state.settings().notifications, notifications);
}

void kick(commands::AppState& state) {
  state.services().workers.submit([&state] { run_once(state); });
}

std::function<void()> start_scheduler(commands::AppState& state) {
  struct Scheduler {
    std::mutex mutex;  // guards nothing but the wait below
    std::condition_variable_any wake;
    std::jthread thread;
  };
  auto scheduler = std::make_shared<Scheduler>();
  scheduler->thread = std::jthread([&state, raw = scheduler.get()](std::stop_token stop) {
    try {
      auto elapsed = std::chrono::seconds::zero();
      bool first = true;
      while (!stop.stop_requested()) {
        const bool changed = state.changed.exchange(false);
        if (changed || first || elapsed >= kMaxTimeBetweenPasses) {
          run_once(state);
          elapsed = std::chrono::seconds::zero();
          first = false;
        }
        std::unique_lock lock(raw->mutex);
        raw->wake.wait_for(lock, stop, kSchedulerTick, [] { return false; });
        elapsed += kSchedulerTick;
      }
    } catch (const std::exception& e) {
      log::error(log::kSync, "planificateur arrêté : {}", e.what());
    } catch (...) {
      log::error(log::kSync, "planificateur arrêté");
    }
  });
  return [scheduler] {
    scheduler->thread.request_stop();
    if (scheduler->thread.joinable()) scheduler->thread.join();
  };
}

}  // namespace ombrix::sync
