#include "app/driver.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "app/excluded_folders.hpp"
#include "app/status_file.hpp"
#include "app/sync_root_rules.hpp"
#include "app/sync_status.hpp"
#include "base/log.hpp"
#include "platform/notifier.hpp"
#include "runtime/worker_pool.hpp"
#include "sync/events.hpp"
#include "sync/pass.hpp"

namespace ombrix::app {
namespace {

// Stores the status, with the folders left out as the settings now say, then sends "sync:status"
// outside the status lock (with the pause under way).
void set_status(AppState& state, app::SyncStatus status) {
  status.excluded_folders = excluded_in_zone(state.settings());
  state.store_status(status);
  app::publish_status(state.services().events, state.status());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static_assert(app::kRetryAfterSeconds == kMaxTimeBetweenPasses.count(),
              "the status tells when the scheduler tries again");

void log_pass_end(const Result<sync::PassSummary>& result, double seconds) {
  if (!result) {
    log::warning(log::kSync, "passe de synchronisation en échec : {} (après {:.1f} s)",
                 result.error().message(), seconds);
    return;
  }
  const sync::PassSummary& done = *result;
  log::info(log::kSync,
            "passe de synchronisation terminée en {:.1f} s : {} reçus, {} envoyés, {} déplacés, "
            "{} supprimés localement, {} supprimés sur le drive, {} conflits, {} en attente (drive "
            "en analyse), {} en échec",
            seconds, done.downloaded, done.uploaded, done.moved, done.removed_local,
            done.removed_remote, done.conflicts.size(), done.locked, done.failures.size());
}

}  // namespace

PassRun run_once(AppState& state) {
  std::optional<AppState::Work> work = state.try_begin_pass();
  if (!work) {
    log::info(log::kSync, "une passe est déjà en cours — demande reportée");
    return PassRun{true, ok()};
  }
  // Checked with the busy flag held: a pause takes the flag over once it is in place, so a pass
  // either sees the pause here or is stopped by it.
  if (state.pause()) {
    log::info(log::kSync, "synchronisation en pause — aucune passe lancée");
    return PassRun{false, ok(), true};
  }
  const config::Settings settings = state.settings();
  const auto connection = state.connection();
  if (!connection || !settings.sync_root || !settings.sync_zone) {
    set_status(state, disabled_status(state.status()));
    return PassRun{};
  }
  // A folder chosen by an older version or written into settings.json by hand is judged here
  // too: no pass runs in the home folder, a system folder or the program's own.
  const ProtectedFolders protected_by_rules = protected_folders(settings);
  // The pass and the status file both write through it.
  files::LocalFs& local =
      state.services().local_fs != nullptr ? *state.services().local_fs : files::posix_fs();
  if (Status allowed = check_sync_root(*settings.sync_root, protected_by_rules); !allowed) {
    log::warning(log::kSync, "passe non lancée : {}", allowed.error().message());
    const app::SyncStatus refused = finished_status(
        state.status(), Result<sync::PassSummary>(allowed.error()), sync::unix_now());
    set_status(state, refused);
    // `ombrix status` reads the file when no instance runs: it tells why too.
    if (Status kept =
            app::save_status_file(app::status_file_for(state.database().file()), refused, local);
        !kept)
      log::warning(log::kSync, "{}", kept.error().message());
    return PassRun{false, allowed.error()};
  }
  const std::stop_token& stop = work->stop_token();
  platform::EventSink& events = state.services().events;
  auto progress = std::make_shared<sync::PassProgress>(
      [&events](const sync::PassCounts& counts) { sync::publish_pass_counts(events, counts); });
  sync::PassContext context{
      connection->client.with_stop(stop).with_limits(state.transfer_limits),
      *settings.sync_root,
      *settings.sync_zone,
      settings.device_name,
      sync::Owner{connection->client.username(), connection->client.base_url(), *settings.sync_zone,
                  connection->token_fingerprint},
      // Writes through this handle fail once the database is cleared under the pass.
      state.database().pinned(),
      std::make_shared<sync::EventSyncSink>(state.services().events),
      state.services().trash,
      settings.deletion_guard_percent,
      {},  // the system clock
      stop,
      progress,
  };

  context.own_writes = state.own_writes;
  context.local_fs = &local;
  context.transfer_concurrency = settings.transfer_concurrency;
  context.request_ceiling = settings.request_ceiling;
  context.fenced_folders = fenced_folders(protected_by_rules);
  context.excluded_folders = excluded_in_zone(settings);
  context.depth_infinity_listing = settings.depth_infinity_listing;

  set_status(state, syncing_status(state.status()));
  log::info(log::kSync, "passe de synchronisation commencée : zone {} vers {}", *settings.sync_zone,
            settings.sync_root->string());
  const auto started = std::chrono::steady_clock::now();
  const auto& runner = state.services().pass_runner;
  state.set_pass_progress(progress);
  Result<sync::PassSummary> result = runner ? runner(context) : sync::run_pass(context);
  // The last counts go out before the status that ends the pass.
  progress->ended();
  state.set_pass_progress(nullptr);
  log_pass_end(result, seconds_since(started));
  const bool stopped = stop.stop_requested();
  std::vector<app::Notification> notifications;
  if (!stopped) {
    notifications = state.with_alert(
        [&](app::AlertState& alert) { return app::after_pass(alert, result, sync::unix_now()); });
  }
  // Files still being written were left alone: the scheduler's next tick runs the pass that
  // sends them.
  if (result && result->deferred > 0) state.changed.store(true);
  // Stored while the busy flag is still held, so a command that takes over sets its own status
  // after this one.
  const app::SyncStatus finished = finished_status(state.status(), result, sync::unix_now());
  set_status(state, finished);
  // A stopped pass says nothing about the drive: the file keeps the last real outcome.
  if (!stopped) {
    // Through the disk the pass was given, as its own writes.
    if (Status kept =
            app::save_status_file(app::status_file_for(context.state.file()), finished, local);
        !kept)
      log::warning(log::kSync, "{}", kept.error().message());
  }
  work.reset();
  app::show_notifications(state.services().notifier, state.settings().notifications, notifications);
  if (!result) return PassRun{false, result.error()};
  // Items that failed make a success with warnings, told by the status. Held deletions wait for
  // the user: the pass failed for its caller.
  if (result->held_local > 0 || result->held_remote > 0) {
    return PassRun{false, AppError::other(finished.message.value_or("suppressions retenues"))};
  }
  return PassRun{};
}

void kick(AppState& state) {
  state.services().workers.submit([&state] { (void)run_once(state); });
}

std::function<void()> start_scheduler(AppState& state) {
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
        // While paused the change flag is left as the watcher set it: the pass after the pause
        // carries those changes.
        const bool paused = state.pause().has_value();
        const bool changed = !paused && state.changed.exchange(false);
        if (!paused && (changed || first || elapsed >= kMaxTimeBetweenPasses)) {
          const PassRun run = run_once(state);
          if (run.dropped || run.paused) {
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

}  // namespace ombrix::app
