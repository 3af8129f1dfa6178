// The application: platform services, AppState, command table, dispatcher and worker pools,
// brought up by the set-up step and shut down in reverse order. Owned by the entry for the life
// of the process; its accessors may be used from any thread once set-up has returned.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/front_end.hpp"
#include "base/app_error.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "platform/autostart.hpp"
#include "platform/file_watcher.hpp"
#include "platform/headless/asset_allow_list.hpp"
#include "platform/main_thread.hpp"
#include "platform/network_monitor.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/secret_store.hpp"
#include "platform/trash.hpp"
#include "runtime/event_hub.hpp"
#include "runtime/worker_pool.hpp"

namespace ombrix {

enum class RunMode {
  Desktop,   // window and tray (when this build has the desktop shell)
  Headless,  // no window or tray; notifications go to the log
  Call,      // one `ombrix call` in this process: no watcher, no scheduler
};

class Application;

// How the entry makes the platform services; main.cpp fills it with the Linux ones, tests with
// fakes.
struct PlatformFactory {
  std::function<std::unique_ptr<platform::MainLoop>()> make_main_loop;
  std::function<std::unique_ptr<platform::Notifier>(RunMode)> make_notifier;
  std::function<std::unique_ptr<platform::SecretStore>()> make_secret_store;
  std::function<std::unique_ptr<platform::Opener>(RunMode)> make_opener;
  platform::FileWatcherFactory watcher_factory;
  std::function<bool()> display_available;
  // The window side in Desktop mode (empty: none, the application runs without a window).
  std::function<Result<std::unique_ptr<app::FrontEnd>>(Application&)> make_front_end;
  // Tells a service manager how the instance is doing ("READY=1", "STOPPING=1"); may be empty.
  std::function<void(const std::string& state)> notify_service_manager;
  // The desktop trash for local deletions; empty: files are removed outright.
  std::function<std::unique_ptr<platform::Trash>()> make_trash = {};
  // Whether the connection is metered; empty (or none made): every connection counts as
  // unmetered. Made on the main thread, outside Call mode.
  std::function<std::unique_ptr<platform::NetworkMonitor>()> make_network_monitor = {};
  // Start at login; empty: get_autostart and set_autostart answer that it is not available.
  std::function<std::unique_ptr<platform::Autostart>()> make_autostart = {};

  bool has_display() const { return display_available && display_available(); }
};

class Application {
 public:
  // The set-up step: settings, configuration folder, state database, AppState, the connection
  // restored from the credential store (no network request), the saved pause; outside Call mode,
  // the network monitor, the watcher and the scheduler too. Fails when the configuration folder or
  // the database cannot be had.
  static Result<std::unique_ptr<Application>> set_up(PlatformFactory& factory, RunMode mode);
  ~Application();

  platform::MainLoop& main_loop() { return *main_loop_; }
  runtime::WorkerPool& workers() { return *workers_; }
  runtime::WorkerPool& blocking() { return *blocking_; }
  runtime::EventHub& events() { return events_; }
  app::AppState& state() { return *state_; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }
  RunMode mode() const { return mode_; }

  // Asks the window to show itself (the desktop shell; nothing headless). Safe from any thread.
  void show_window();
  // Ends the main loop; with a restart, the entry starts the program again once it is down.
  void quit() { main_loop_->quit(); }
  void request_restart() {
    restart_requested_ = true;
    main_loop_->quit();
  }
  bool restart_requested() const { return restart_requested_; }
  // Stops the scheduler, the watcher and the pools, waiting for running tasks to finish.
  void shut_down();

 private:
  explicit Application(RunMode mode) : mode_(mode) {}

  const RunMode mode_;
  std::unique_ptr<platform::MainLoop> main_loop_;
  std::unique_ptr<platform::Notifier> notifier_;
  std::unique_ptr<platform::SecretStore> secrets_;
  std::unique_ptr<platform::Opener> opener_;
  std::unique_ptr<platform::Trash> trash_;
  std::unique_ptr<platform::Autostart> autostart_;
  platform::headless::AssetAllowList asset_scope_;  // the page's asset scope (no web view yet)
  runtime::EventHub events_;
  std::unique_ptr<runtime::WorkerPool> workers_;
  std::unique_ptr<runtime::WorkerPool> blocking_;
  std::unique_ptr<app::AppState> state_;
  commands::CommandTable table_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::function<void()> stop_scheduler_;
  std::unique_ptr<platform::NetworkMonitor> network_;  // main thread only
  std::stop_source shutting_down_;
  std::unique_ptr<app::FrontEnd> front_end_;  // main thread only
  std::atomic<bool> restart_requested_{false};
  bool shut_down_ = false;
};

// Restores the connection of the active space from the credential store, logging why it stays
// disconnected. Makes no network request.
void restore_connection(app::AppState& state);

}  // namespace ombrix
