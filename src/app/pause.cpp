#include "app/pause.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/app_state.hpp"
#include "app/driver.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "platform/main_thread.hpp"
#include "runtime/worker_pool.hpp"

namespace ombrix::app {
namespace {

void publish(AppState& state) { app::publish_status(state.services().events, state.status()); }

// Once no pause is left, the stored status stops saying "en pause"; the pass that follows tells
// the rest.
void clear_paused_message(AppState& state) { state.change_status(app::resumed_status); }

// Stops the pass under way and stores the status a pause begins with. The pause is already in
// the state: a pass starting after this sees it and does not run.
void stop_for_pause(AppState& state) {
  const bool was_syncing = state.status().phase == app::Phase::Syncing;
  Result<AppState::Work> work = state.take_over();
  if (!work) {
    // Its stop was asked for: it ends soon, and no pass follows it while paused.
    log::warning(log::kSync, "pause : la passe en cours ne s'est pas encore arrêtée");
  }
  // The stopped pass stored its interruption; the pause is what the user should see.
  app::SyncStatus current = state.status();
  if (was_syncing) current = app::syncing_status(current);
  state.store_status(app::paused_status(current));
}

// Ends the user's pause set by `generation`, when it is still the one under way.
void end_timed_pause(AppState& state, std::uint64_t generation) {
  const bool current = state.with_pause([generation](AppState::PauseControl& pause) {
    return pause.generation == generation && pause.user.has_value();
  });
  if (!current) return;
  log::info(log::kSync, "fin de la pause de la synchronisation");
  if (auto resumed = resume_sync(state); !resumed)
    log::warning(log::kSync, "reprise après la pause : {}", resumed.error().message());
}

// Ends the pause `generation` at `until_ms`, by a timer of the main loop.
void set_resume_timer(AppState& state, std::uint64_t generation, std::int64_t until_ms) {
  const auto delay = std::chrono::milliseconds(std::max<std::int64_t>(0, until_ms - now_ms()));
  state.services().main_thread.post_after(delay, [&state, alive = state.lifetime(), generation] {
    if (alive.expired()) return;
    // The resume saves the settings and may wait for a pass: not on the main loop.
    state.services().workers.submit([&state, generation] { end_timed_pause(state, generation); });
  });
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<app::SyncStatus> pause_sync(AppState& state, std::optional<int> minutes) {
  if (minutes && (*minutes < 1 || *minutes > kMaxPauseMinutes)) {
    return AppError::other(
        "Durée de pause invalide : de 1 à 10080 minutes, ou null pour attendre la reprise.");
  }
  const auto minute = state.with_pause([](AppState::PauseControl& pause) { return pause.minute; });
  config::PauseState pause;
  if (minutes) pause.until_ms = now_ms() + *minutes * minute.count();
  Status saved = state.with_settings([&](config::Settings& settings) {
    settings.pause = pause;
    return config::save(settings);
  });
  if (!saved) return saved.error();
  const std::uint64_t generation = state.with_pause([&](AppState::PauseControl& control) {
    control.user = pause;
    return ++control.generation;
  });
  if (minutes) {
    log::info(log::kSync, "synchronisation en pause pour {} min", *minutes);
  } else {
    log::info(log::kSync, "synchronisation en pause jusqu'à la reprise");
  }
  stop_for_pause(state);
  publish(state);
  if (pause.until_ms) set_resume_timer(state, generation, *pause.until_ms);
  return state.status();
}

Result<app::SyncStatus> resume_sync(AppState& state) {
  Status saved = state.with_settings([&](config::Settings& settings) -> Status {
    if (!settings.pause) return ok();
    settings.pause.reset();
    return config::save(settings);
  });
  if (!saved) return saved.error();
  state.with_pause([](AppState::PauseControl& control) {
    control.user.reset();
    ++control.generation;
  });
  const auto still = state.pause();
  if (still) {
    log::info(log::kSync, "pause de l'utilisateur levée ; connexion facturée à l'usage : en pause");
    publish(state);
    return state.status();
  }
  log::info(log::kSync, "reprise de la synchronisation");
  clear_paused_message(state);
  publish(state);
  kick(state);
  return state.status();
}

void set_network_metered(AppState& state, bool metered) {
  const bool pause_on_metered = state.settings().pause_on_metered;
  struct Change {
    bool before;
    bool after;
    bool user;
  };
  const Change change = state.with_pause([&](AppState::PauseControl& control) {
    control.network_metered = metered;
    const bool before = control.metered;
    control.metered = metered && pause_on_metered;
    return Change{before, control.metered, control.user.has_value()};
  });
  if (change.before == change.after) return;
  if (change.after) {
    log::info(log::kSync, "connexion facturée à l'usage : synchronisation en pause");
    // Under the user's pause nothing runs already; the status now also tells the network.
    if (!change.user) stop_for_pause(state);
    publish(state);
    return;
  }
  if (change.user) {
    log::info(log::kSync, "connexion non limitée ; la pause de l'utilisateur reste");
    publish(state);
    return;
  }
  log::info(log::kSync, "connexion non limitée : reprise de la synchronisation");
  clear_paused_message(state);
  publish(state);
  kick(state);
}

void refresh_metered_pause(AppState& state) {
  set_network_metered(state, state.with_pause([](AppState::PauseControl& control) {
    return control.network_metered;
  }));
}

void restore_pause(AppState& state) {
  const auto [user, generation] = state.with_pause(
      [](AppState::PauseControl& control) { return std::pair(control.user, control.generation); });
  if (!user) return;
  if (!user->until_ms) {
    log::info(log::kSync, "synchronisation en pause jusqu'à la reprise (pause enregistrée)");
    return;
  }
  if (*user->until_ms <= now_ms()) {
    log::info(log::kSync, "la pause enregistrée est terminée : reprise");
    Status saved = state.with_settings([&](config::Settings& settings) {
      settings.pause.reset();
      return config::save(settings);
    });
    if (!saved) log::warning(log::kSync, "{}", saved.error().message());
    state.with_pause([](AppState::PauseControl& control) {
      control.user.reset();
      ++control.generation;
    });
    return;
  }
  log::info(log::kSync, "synchronisation en pause (pause enregistrée, encore {} s)",
            (*user->until_ms - now_ms()) / 1000);
  set_resume_timer(state, generation, *user->until_ms);
}

}  // namespace ombrix::app
