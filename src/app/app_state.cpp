/*
 * Implements the state shared by the application: each accessor copies or replaces one member
 * under its own mutex, so callers never hold a lock while they work. The busy flag is granted
 * through try_begin_pass or take_over as a Work whose destructor clears the flag and wakes
 * waiters. Each grant gets a new stop source, which take_over and cancel_pass_and_wait trigger to
 * ask the holder to stop. Browser pairings are kept as stop sources so that all of them can be
 * cancelled together.
 */
#include "app/app_state.hpp"

#include "app/connection.hpp"
#include "app/watcher.hpp"

namespace ombrix::app {

AppState::AppState(config::Settings settings, state::StateDb database, AppServices services)
    : services_(services), settings_(std::move(settings)), database_(std::move(database)) {
  // The budgets start from the saved limits, so the first pass already draws on them.
  transfer_limits->set(settings_.max_download_kibps, settings_.max_upload_kibps);
  // The saved pause holds from the start; app::restore_pause ends it if its time is over.
  pause_.user = settings_.pause;
}

// Defined here, where Watcher is a complete type, because destroying the unique_ptr member needs
// it.
AppState::~AppState() = default;

config::Settings AppState::settings() const {
  std::scoped_lock lock(settings_mutex_);
  return settings_;
}

std::shared_ptr<const Connection> AppState::connection() const {
  std::scoped_lock lock(connection_mutex_);
  return connection_;
}

void AppState::set_connection(std::shared_ptr<const Connection> connection) {
  std::scoped_lock lock(connection_mutex_);
  connection_ = std::move(connection);
}

state::StateDb AppState::database() const {
  std::scoped_lock lock(database_mutex_);
  return database_;
}

void AppState::set_database(state::StateDb database) {
  std::scoped_lock lock(database_mutex_);
  database_ = std::move(database);
}

// The status lock is released before pause() takes the pause lock, so the two are never held
// together.
app::SyncStatus AppState::status() const {
  app::SyncStatus status;
  {
    std::scoped_lock lock(status_mutex_);
    status = status_;
  }
  status.paused = pause();
  return status;
}

// A user pause together with a metered pause gives the user pause with its until_ms; a metered
// pause alone gives a pause with no end.
std::optional<app::Pause> AppState::pause() const {
  std::scoped_lock lock(pause_mutex_);
  if (pause_.user) return app::Pause{pause_.user->until_ms, app::PauseReason::User};
  if (pause_.metered) return app::Pause{std::nullopt, app::PauseReason::Metered};
  return std::nullopt;
}

void AppState::store_status(app::SyncStatus status) {
  std::scoped_lock lock(status_mutex_);
  status_ = std::move(status);
}

// `change` runs with the non-recursive status lock held, so it must not call status, store_status
// or change_status.
void AppState::change_status(const std::function<app::SyncStatus(const app::SyncStatus&)>& change) {
  std::scoped_lock lock(status_mutex_);
  status_ = change(status_);
}

std::shared_ptr<const sync::PassProgress> AppState::pass_progress() const {
  std::scoped_lock lock(pass_progress_mutex_);
  return pass_progress_;
}

void AppState::set_pass_progress(std::shared_ptr<const sync::PassProgress> progress) {
  std::scoped_lock lock(pass_progress_mutex_);
  pass_progress_ = std::move(progress);
}

void AppState::set_watcher(std::unique_ptr<Watcher> watcher) {
  std::unique_ptr<Watcher> previous;
  {
    std::scoped_lock lock(watcher_mutex_);
    previous = std::exchange(watcher_, std::move(watcher));
  }
  // The previous watcher stops (and joins its thread) here, outside the lock.
}

// A moved-from Work has a null state and releases nothing, so only the last owner clears the flag.
// notify_all runs after the unlock and wakes take_over or cancel_pass_and_wait.
AppState::Work::~Work() {
  if (state_ == nullptr) return;
  {
    std::scoped_lock lock(state_->work_mutex_);
    state_->busy_ = false;
  }
  state_->work_ended_.notify_all();
}

std::optional<AppState::Work> AppState::try_begin_pass() {
  std::scoped_lock lock(work_mutex_);
  if (busy_ || services_.shutting_down.stop_requested()) return std::nullopt;
  busy_ = true;
  // A new stop source for each grant keeps a stop asked of the previous holder from reaching the
  // new one.
  work_stop_ = std::stop_source();
  return Work(*this, work_stop_.get_token());
}

Result<AppState::Work> AppState::take_over() {
  std::unique_lock lock(work_mutex_);
  if (busy_) {
    work_stop_.request_stop();
    // wait_for releases the lock while it waits and rechecks busy_ under it. A pass that takes the
    // flag in the gap keeps busy_ set, so this call fails once stop_wait_ (10 000 ms by default)
    // runs out.
    work_ended_.wait_for(lock, stop_wait_, [this] { return !busy_; });
    if (busy_)
      return AppError::other("Une synchronisation est en cours. Réessayez dans un instant.");
  }
  busy_ = true;
  work_stop_ = std::stop_source();
  return Work(*this, work_stop_.get_token());
}

bool AppState::cancel_pass_and_wait() {
  std::unique_lock lock(work_mutex_);
  if (!busy_) return true;
  work_stop_.request_stop();
  return work_ended_.wait_for(lock, stop_wait_, [this] { return !busy_; });
}

bool AppState::busy() const {
  std::scoped_lock lock(work_mutex_);
  return busy_;
}

void AppState::set_stop_wait(std::chrono::milliseconds wait) {
  std::scoped_lock lock(work_mutex_);
  stop_wait_ = wait;
}

bool AppState::has_watcher() const {
  std::scoped_lock lock(watcher_mutex_);
  return watcher_ != nullptr;
}

std::stop_source AppState::begin_pairing() {
  std::scoped_lock lock(pairings_mutex_);
  return pairings_.emplace_back();
}

void AppState::end_pairing(const std::stop_source& pairing) {
  std::scoped_lock lock(pairings_mutex_);
  // stop_source copies compare equal when they share a stop state, so the copy returned by
  // begin_pairing removes its own entry.
  std::erase(pairings_, pairing);
}

std::size_t AppState::cancel_pairings() {
  std::scoped_lock lock(pairings_mutex_);
  for (auto& pairing : pairings_) pairing.request_stop();
  return pairings_.size();
}

}  // namespace ombrix::app
