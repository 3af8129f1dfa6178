// The desktop shell: the window `main` with the page, the bridge between the page and the core
// (commands, events and the allowed shell services), and the tray icon. Built by the application
// once GTK is up; lives on the main thread until the application shuts down.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/front_end.hpp"
#include "base/app_error.hpp"
#include "desktop/bridge.hpp"
#include "desktop/main_window.hpp"
#include "desktop/tray.hpp"
#include "update/updater.hpp"

namespace ombrix::app {
class AppState;
}
namespace ombrix::commands {
class Dispatcher;
}  // namespace ombrix::commands
namespace ombrix::runtime {
class EventHub;
class WorkerPool;
}  // namespace ombrix::runtime

namespace ombrix::desktop {

struct ShellContext {
  app::AppState& state;
  commands::Dispatcher& dispatcher;
  runtime::EventHub& events;
  std::function<void()> quit;     // "Quitter": ends the application with status 0
  std::function<void()> restart;  // the process service: ends and starts the program again
};

// What the opener may open for the page, or nothing: mailto:, tel:, http:// and https:// URLs as
// given; the sync folder, or a path inside it once every link is resolved, as the real folder to
// show (a file's own folder: a file is shown, never launched). No other local path.
std::optional<std::string> opener_target(std::string_view target,
                                         const std::optional<std::string>& sync_root);

// The window options of this build: the embedded page, or the development server in a
// development build; the inspector and automation only in development and test builds.
WindowOptions build_window_options();

// The application's identifier: the program and window class, the launcher entry's name and
// StartupWMClass, and the installed icon's name.
inline constexpr const char* kApplicationId = "com.ombrix.desktop";

// Opens the display and names the program (kApplicationId). Fails when GTK cannot be started.
Status start_gtk();

// The event the page receives when "Reconnecter" is chosen in the tray menu: it pairs this
// computer again, as its own button does.
inline constexpr std::string_view kReconnectEvent = "window:reconnect";

class DesktopShell final : public app::FrontEnd {
 public:
  DesktopShell(ShellContext context, WindowOptions options);
  ~DesktopShell() override;

  void show_window() override;

  MainWindow& window() { return *window_; }
  Tray& tray() { return *tray_; }
  PageBridge& bridge() { return *bridge_; }

  // Points the updater services at other settings (a release server and key of a test); main
  // thread, before the page uses them.
  void use_updater_settings(update::UpdaterSettings settings);

 private:
  void add_services();
  void reveal_folder();
  // Runs a command chosen in the tray menu (pause_sync, resume_sync); a failure is logged.
  void tray_command(const std::string& name, Json args);
  void open_outside(const std::string& target, Reply reply);

  ShellContext context_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<PageBridge> bridge_;
  std::unique_ptr<Tray> tray_;
  // The updater's own thread, and what ends its download when the shell goes.
  std::stop_source updater_stop_;
  std::unique_ptr<runtime::WorkerPool> updater_thread_;
  int subscription_ = 0;
  // Dropped first in the destructor: tasks posted to the main thread run only while it stands.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ombrix::desktop
