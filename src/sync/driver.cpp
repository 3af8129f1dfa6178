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
#include "sync/status_file.hpp"

namespace ombrix::sync {
namespace {

// Stores the status, then sends "sync:status" outside the status lock.
void set_status(commands::AppState& state, const SyncStatus& status) {
  state.store_status(status);
  publish_status(state.services().events, status);
}

}  // namespace

PassRun run_once(commands::AppState& state) {
  std::optional<commands::AppState::Work> work = state.try_begin_pass();
  if (!work) {
    log::info(log::kSync, "une passe est déjà en cours — demande reportée");
    return PassRun{true, ok()};
  }
  const config::Settings settings = state.settings();
  const auto connection = state.connection();
  if (!connection || !settings.sync_root || !settings.sync_zone) {
    set_status(state, disabled_status(state.status()));
    return PassRun{};
  }
  const std::stop_token& stop = work->stop_token();
  PassContext context{
      connection->client.with_stop(stop),
      *settings.sync_root,
      *settings.sync_zone,
      settings.device_name,
      Owner{connection->client.username(), connection->client.base_url(), *settings.sync_zone,
            connection->token_fingerprint},
      // Writes through this handle fail once the database is cleared under the pass.
      state.database().pinned(),
      std::make_shared<EventSyncSink>(state.services().events),
      stop,
  };

  set_status(state, syncing_status(state.status()));
  const auto& runner = state.services().pass_runner;
  Result<PassSummary> result = runner ? runner(context) : run_pass(context);
  const bool stopped = stop.stop_requested();
  std::vector<Notification> notifications;
  if (!stopped) {
    notifications =
        state.with_alert([&](AlertState& alert) { return after_pass(alert, result, unix_now()); });
  }
  if (!result) {
    log::warning(log::kSync, "passe de synchronisation en échec : {}", result.error().message());
  }
  // Stored while the busy flag is still held, so a command that takes over sets its own status
  // after this one.
  const SyncStatus finished = finished_status(state.status(), result, unix_now());
  set_status(state, finished);
  // A stopped pass says nothing about the drive: the file keeps the last real outcome.
  if (!stopped) {
    if (Status kept = save_status_file(status_file_for(context.state.file()), finished); !kept)
      log::warning(log::kSync, "{}", kept.error().message());
  }
  work.reset();
  show_notifications(state.services().notifier, state.settings().notifications, notifications);
  if (!result) return PassRun{false, result.error()};
  return PassRun{};
}

void kick(commands::AppState& state) {
  state.services().workers.submit([&state] { (void)run_once(state); });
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
          if (run_once(state).dropped) {
            // Another pass is running: it may have listed before the change. Try again next tick.
            if (changed) state.changed = true;
          } else {
            elapsed = std::chrono::seconds::zero();
            first = false;
          }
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
