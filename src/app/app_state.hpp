// AppState: the one object shared by every command and background task, built once by the set-up
// step and alive until the process ends. Each member has its own lock, held only to copy or store
// a value, never across a request (the busy flag's lock is released while take_over waits). The
// one place two locks are held together is with_settings() calling database() inside (settings
// before database, never the reverse).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/sync_status.hpp"
#include "config/config.hpp"
#include "files/local_fs.hpp"
#include "platform/file_watcher.hpp"
#include "state/state_db.hpp"
#include "sync/pass.hpp"
#include "webdav/bandwidth.hpp"

namespace ombrix::platform {
class AssetScope;
class Autostart;
class EventSink;
class MainThread;
class Notifier;
class Opener;
class SecretStore;
class Trash;
}  // namespace ombrix::platform
namespace ombrix::runtime {
class WorkerPool;
}

namespace ombrix::app {

struct Connection;
class Watcher;

// Runs one sync pass; the application runs sync::run_pass, tests may run their own.
using PassRunner = std::function<Result<sync::PassSummary>(const sync::PassContext&)>;

// The services the state reaches the platform through. Constant after construction; the objects
// are owned by the application and outlive the state.
struct AppServices {
  platform::MainThread& main_thread;
  runtime::WorkerPool& workers;   // runs passes and network commands
  runtime::WorkerPool& blocking;  // long blocking waits (the pairing listener)
  platform::EventSink& events;
  platform::Notifier& notifier;
  platform::SecretStore& secrets;
  platform::Opener& opener;
  platform::AssetScope& asset_scope;             // local files the page may load (previews)
  platform::FileWatcherFactory watcher_factory;  // empty: nothing is watched
  PassRunner pass_runner;
  std::stop_token shutting_down;     // requested when the application begins to exit
  platform::Trash* trash = nullptr;  // where passes put local deletions; none: removed outright
  platform::Autostart* autostart = nullptr;  // start at login; none: not offered here
  // The local disk that passes and the status file are written through; none: files::posix_fs().
  files::LocalFs* local_fs = nullptr;
};

// How long take_over and cancel_pass_and_wait wait for a running pass to stop.
inline constexpr std::chrono::milliseconds kPassStopWait{10'000};

class AppState {
 public:
  // Holds the busy flag until it goes. Its stop token is requested when someone takes over or
  // cancels: the holder then ends as soon as it can.
  class Work {
   public:
    Work(Work&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), stop_(std::move(other.stop_)) {}
    Work& operator=(Work&&) = delete;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work();
    const std::stop_token& stop_token() const { return stop_; }

   private:
    friend class AppState;
    Work(AppState& state, std::stop_token stop) : state_(&state), stop_(std::move(stop)) {}
    AppState* state_;
    std::stop_token stop_;
  };

  AppState(config::Settings settings, state::StateDb database, AppServices services);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  const AppServices& services() const { return services_; }

  // Settings, guarded by settings_mutex_.
  config::Settings settings() const;
  // Runs `change` on the settings with the lock held (it may save them, and may take the database
  // handle inside); returns what `change` returns.
  template <class F>
  auto with_settings(F&& change) {
    std::scoped_lock lock(settings_mutex_);
    return change(settings_);
  }

  // The connection of the active space; null when disconnected.
  std::shared_ptr<const Connection> connection() const;
  void set_connection(std::shared_ptr<const Connection> connection);

  // The state database of the active space (a shared handle: a pass keeps its own copy).
  state::StateDb database() const;
  void set_database(state::StateDb database);

  // The sync status record (stored here; the "sync:status" event is sent by the caller), its
  // `paused` member always the pause under way (the stored record's own is ignored).
  app::SyncStatus status() const;
  void store_status(app::SyncStatus status);
  // Replaces the stored record by `change(stored)` under the same lock, so that a pass storing
  // its own status meanwhile is not overwritten by an older read.
  void change_status(const std::function<app::SyncStatus(const app::SyncStatus&)>& change);

  // The progress of the running pass; null when none runs.
  std::shared_ptr<const sync::PassProgress> pass_progress() const;
  void set_pass_progress(std::shared_ptr<const sync::PassProgress> progress);

  // The alert state of failure notifications.
  template <class F>
  auto with_alert(F&& change) {
    std::scoped_lock lock(alert_mutex_);
    return change(alert_);
  }

  // What pauses syncing (app/pause.hpp changes it, the driver reads it).
  struct PauseControl {
    std::optional<config::PauseState> user;  // the user's pause, as saved in the settings
    bool network_metered = false;            // the connection is metered, as last reported
    bool metered = false;                    // ...and pauseOnMetered is on: paused for it
    // Counts the user's pauses: the timer of a timed pause ends only the pause that set it.
    std::uint64_t generation = 0;
    // How long one minute of pause_sync lasts; tests shorten it.
    std::chrono::milliseconds minute{60'000};
  };
  template <class F>
  auto with_pause(F&& change) {
    std::scoped_lock lock(pause_mutex_);
    return change(pause_);
  }
  // The pause under way, none when syncing runs: the user's pause wins over the metered one.
  std::optional<app::Pause> pause() const;

  // Expires when the state is destroyed: a timer of the main loop holds it to tell whether the
  // state it was set for is still there.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }

  // The file watcher on the sync root; replacing it stops the previous one.
  void set_watcher(std::unique_ptr<Watcher> watcher);
  bool has_watcher() const;

  // The busy flag, set while a pass or a command that replaces the sync state (space activation,
  // folder or zone change) runs; every pass and every such command goes through these.
  // try_begin_pass: the flag for a pass, none when it is set or the application is shutting down.
  std::optional<Work> try_begin_pass();
  // The flag for a command: asks the running holder to stop and waits for it (up to the stop
  // wait). Fails with "Une synchronisation est en cours. Réessayez dans un instant." when the
  // holder did not let go in time.
  Result<Work> take_over();
  // Asks the running pass to stop and waits (up to the stop wait) for it to end. True when
  // nothing runs any more. For the quit and restart paths.
  bool cancel_pass_and_wait();
  bool busy() const;
  // Tests shorten the stop wait; kPassStopWait otherwise.
  void set_stop_wait(std::chrono::milliseconds wait);
  // The browser pairings under way (connect_with_browser), each with its own stop source:
  // cancel_pairings() ends every one of them at once ("Annuler" in the window).
  std::stop_source begin_pairing();
  void end_pairing(const std::stop_source& pairing);
  // Requests the stop of every pairing under way; answers how many there were.
  std::size_t cancel_pairings();

  // Set by the watcher when the local folder changed; consumed by the scheduler.
  std::atomic<bool> changed{false};
  // The local changes the passes made themselves, which the watcher does not count. Thread-safe
  // on its own; the pointer is constant after construction.
  const std::shared_ptr<sync::OwnWrites> own_writes = std::make_shared<sync::OwnWrites>();
  // The bandwidth budgets every pass's transfers draw on, set from the settings' limits at
  // construction and by each change of them (set_sync_options), which running transfers feel at
  // once. Thread-safe on its own; the pointer is constant after construction.
  const std::shared_ptr<webdav::TransferLimits> transfer_limits =
      std::make_shared<webdav::TransferLimits>();

 private:
  const AppServices services_;

  mutable std::mutex settings_mutex_;  // guards settings_
  config::Settings settings_;

  mutable std::mutex connection_mutex_;  // guards connection_
  std::shared_ptr<const Connection> connection_;

  mutable std::mutex database_mutex_;  // guards database_
  state::StateDb database_;

  mutable std::mutex status_mutex_;  // guards status_
  app::SyncStatus status_;

  mutable std::mutex pass_progress_mutex_;  // guards pass_progress_
  std::shared_ptr<const sync::PassProgress> pass_progress_;

  mutable std::mutex pause_mutex_;  // guards pause_
  PauseControl pause_;

  const std::shared_ptr<const bool> lifetime_ = std::make_shared<const bool>(true);

  mutable std::mutex alert_mutex_;  // guards alert_
  app::AlertState alert_;

  mutable std::mutex watcher_mutex_;  // guards watcher_
  std::unique_ptr<Watcher> watcher_;

  mutable std::mutex pairings_mutex_;  // guards pairings_
  std::vector<std::stop_source> pairings_;

  mutable std::mutex work_mutex_;  // guards busy_, work_stop_ and stop_wait_
  std::condition_variable work_ended_;
  bool busy_ = false;
  std::stop_source work_stop_;
  std::chrono::milliseconds stop_wait_ = kPassStopWait;
};

}  // namespace ombrix::app
