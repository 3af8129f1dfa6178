/*
 * Builds the application in a fixed order and takes it down in reverse. set_up gets the platform
 * services from the factory and makes the two worker pools. It then loads settings, opens the
 * state database in the configuration folder, and builds AppState around references to those
 * members. Next it restores the connection and the last saved status, then builds the dispatcher.
 * Outside Call mode it also starts the network monitor, the watcher and the scheduler. shut_down
 * runs once, from the entry or the destructor: it cancels the pass, then stops the scheduler,
 * watcher, dispatcher and pools, and drops the front end last.
 */
#include "application/application.hpp"

#include "app/connection.hpp"
#include "app/driver.hpp"
#include "app/pause.hpp"
#include "app/status_file.hpp"
#include "app/watcher.hpp"
#include "base/log.hpp"
#include "config/credentials.hpp"
#include "platform/folders.hpp"
#include "sync/pass.hpp"

namespace ombrix {
namespace {

// Network commands and passes; a pass holds one worker for its whole length.
constexpr std::size_t kWorkerThreads = 4;
// Blocking waits (the pairing listener).
constexpr std::size_t kBlockingThreads = 2;

}  // namespace

// Each check returns early and leaves the state without a connection. A missing username means no
// account, so nothing is logged.
void restore_connection(app::AppState& state) {
  const config::Settings settings = state.settings();
  if (!settings.username) return;
  if (!settings.space_id) {
    log::error(log::kCommands, "compte sans espace : jeton introuvable");
    return;
  }
  auto token = credentials::read_token(state.services().secrets, *settings.space_id);
  if (!token) {
    log::error(log::kCommands, "trousseau inaccessible : {} ({})", token.error().message(),
               token.error().detail());
    return;
  }
  // The outer result failing means the store could not be read. An empty inner value means the
  // store answered but holds no token for this space.
  if (!*token) {
    log::info(log::kCommands, "aucun jeton dans le trousseau pour l'espace {}", *settings.space_id);
    return;
  }
  auto connection = app::make_connection(settings.webdav_url, *settings.username, **token);
  if (!connection) {
    log::error(log::kCommands, "client WebDAV non initialisable : {}",
               connection.error().message());
    return;
  }
  state.set_connection(std::move(*connection));
}

Result<std::unique_ptr<Application>> Application::set_up(PlatformFactory& factory, RunMode mode) {
  std::unique_ptr<Application> app(new Application(mode));
  app->main_loop_ = factory.make_main_loop();
  app->notifier_ = factory.make_notifier(mode);
  app->secrets_ = factory.make_secret_store();
  app->opener_ = factory.make_opener(mode);
  // NoTrash stands in when the factory has no trash, so the services never get a null trash
  // pointer.
  app->trash_ = factory.make_trash ? factory.make_trash() : std::make_unique<platform::NoTrash>();
  if (factory.make_autostart) app->autostart_ = factory.make_autostart();
  app->workers_ = std::make_unique<runtime::WorkerPool>("runtime", kWorkerThreads);
  app->blocking_ = std::make_unique<runtime::WorkerPool>("blocking", kBlockingThreads);

  config::Settings settings = config::load();
  auto config_dir = platform::config_dir();
  if (!config_dir)
    return AppError::other("dossier de configuration introuvable : " +
                           config_dir.error().message());
  // With no database name in the settings, the file is state.db in the configuration folder.
  auto database = state::StateDb::open_or_replace(
      *config_dir / settings.space_db.value_or(std::string("state.db")));
  if (!database) return database.error();

  // AppServices keeps references to members made above. state_ is declared after them, so it is
  // destroyed first. Call mode gets an empty watcher factory.
  app->state_ = std::make_unique<app::AppState>(
      std::move(settings), std::move(*database),
      app::AppServices{
          *app->main_loop_, *app->workers_, *app->blocking_, app->events_, *app->notifier_,
          *app->secrets_, *app->opener_, app->asset_scope_,
          mode == RunMode::Call ? platform::FileWatcherFactory() : factory.watcher_factory,
          sync::run_pass, app->shutting_down_.get_token(), app->trash_.get(),
          app->autostart_.get()});
  restore_connection(*app->state_);
  // What the last pass of this space ended with, until this process runs one.
  if (const config::Settings loaded = app->state_->settings();
      loaded.username && loaded.sync_root && loaded.sync_zone) {
    if (auto last = app::load_status_file(app::status_file_for(app->state_->database().file()))) {
      // Only a finished pass (Idle or Error) is shown. A status saved mid-pass is dropped, since
      // no pass runs yet in this process.
      if (last->phase == app::Phase::Idle || last->phase == app::Phase::Error)
        app->state_->store_status(std::move(*last));
    }
  }

  app->table_ = commands::build_command_table();
  app->dispatcher_ = std::make_unique<commands::Dispatcher>(*app->state_, app->table_,
                                                            *app->main_loop_, *app->workers_);
  if (mode == RunMode::Desktop && factory.make_front_end) {
    auto front_end = factory.make_front_end(*app);
    if (!front_end) return front_end.error();
    app->front_end_ = std::move(*front_end);
  }
  app::restore_pause(*app->state_);
  if (mode != RunMode::Call) {
    if (factory.make_network_monitor) app->network_ = factory.make_network_monitor();
    if (app->network_) {
      // The current metered state is applied once before subscribing, so the pause is right from
      // the start.
      app::set_network_metered(*app->state_, app->network_->is_metered());
      // The monitor calls on the main thread; the pause may wait for a pass to stop.
      app->network_->on_change(
          [state = app->state_.get(), workers = app->workers_.get()](bool metered) {
            // The update is handed to a worker so the main thread is not blocked while a pause
            // waits for the pass to stop.
            workers->submit([state, metered] { app::set_network_metered(*state, metered); });
          });
    }
    app::start_watcher(*app->state_);
    app->stop_scheduler_ = app::start_scheduler(*app->state_);
  }
  return app;
}

Application::~Application() { shut_down(); }

void Application::show_window() {
  log::info(log::kLib, "demande d'affichage de la fenêtre");
  main_loop_->post([this] {
    if (front_end_) front_end_->show_window();
  });
}

void Application::shut_down() {
  // The flag makes the destructor's call do nothing after an explicit shut_down.
  if (shut_down_) return;
  shut_down_ = true;
  shutting_down_.request_stop();
  // A running pass stops between two actions (its transfer gives up; at most a part file stays)
  // instead of holding the exit until it ends.
  if (state_ && !state_->cancel_pass_and_wait())
    log::warning(log::kLib, "la passe en cours ne s'est pas arrêtée à temps");
  if (stop_scheduler_) stop_scheduler_();
  // The monitor goes before the pools stop, since its callback submits to workers.
  network_.reset();
  if (state_) state_->set_watcher(nullptr);
  // The dispatcher stops before the pools it submits its commands to.
  if (dispatcher_) dispatcher_->stop();
  if (blocking_) blocking_->stop();
  if (workers_) workers_->stop();
  // Nothing runs any more that could answer the page: the window and the tray go last.
  front_end_.reset();
}

}  // namespace ombrix
