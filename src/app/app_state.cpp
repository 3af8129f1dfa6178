#include "app/app_state.hpp"

#include "app/connection.hpp"
#include "app/watcher.hpp"

namespace ombrix::commands {

AppState::AppState(config::Settings settings, state::StateDb database, AppServices services)
    : services_(services), settings_(std::move(settings)), database_(std::move(database)) {}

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

sync::SyncStatus AppState::status() const {
  std::scoped_lock lock(status_mutex_);
  return status_;
}

void AppState::store_status(sync::SyncStatus status) {
  std::scoped_lock lock(status_mutex_);
  status_ = std::move(status);
}

void AppState::set_watcher(std::unique_ptr<sync::Watcher> watcher) {
  std::unique_ptr<sync::Watcher> previous;
  {
    std::scoped_lock lock(watcher_mutex_);
    previous = std::exchange(watcher_, std::move(watcher));
  }
  // The previous watcher stops (and joins its thread) here, outside the lock.
}

bool AppState::has_watcher() const {
  std::scoped_lock lock(watcher_mutex_);
  return watcher_ != nullptr;
}

}  // namespace ombrix::commands
