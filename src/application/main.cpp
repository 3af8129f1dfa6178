// The composition root: the Linux platform services handed to the program's entry.
#include <string>
#include <utility>
#include <vector>

#include "application/application.hpp"
#include "application/entry.hpp"
#include "platform/headless/browser_opener.hpp"
#include "platform/headless/log_notifier.hpp"
#include "platform/linux/allocator.hpp"
#include "platform/linux/desktop_services.hpp"
#include "platform/linux/freedesktop_trash.hpp"
#include "platform/linux/gio_network_monitor.hpp"
#include "platform/linux/glib_main_loop.hpp"
#include "platform/linux/inotify_watcher.hpp"
#include "platform/linux/libsecret_store.hpp"
#ifdef OMBRIX_WITH_DESKTOP
#include "desktop/automation.hpp"
#include "desktop/desktop_shell.hpp"
#endif
#include "platform/linux/service_manager.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "update/installation.hpp"

int main(int argc, char** argv) {
  using namespace ombrix;
  platform::linux_impl::keep_large_buffers_out_of_the_heap();
  std::vector<char*> arguments(argv, argv + argc);
  // A restart runs the program with the command line it was given, `--automation` included.
  std::vector<std::string> command_line(argv, argv + argc);
  PlatformFactory factory;
  factory.make_main_loop = [] { return std::make_unique<platform::linux_impl::GlibMainLoop>(); };
  // The desktop's services whenever a graphical session is there (a one-off `ombrix call` from a
  // terminal of that session included), the headless ones otherwise.
  auto desktop_session = [](RunMode mode) {
    return mode != RunMode::Headless && platform::linux_impl::display_available();
  };
  factory.make_notifier = [desktop_session](RunMode mode) -> std::unique_ptr<platform::Notifier> {
    if (desktop_session(mode)) return platform::linux_impl::make_libnotify_notifier();
    return std::make_unique<platform::headless::LogNotifier>();
  };
  factory.make_secret_store = [] { return platform::linux_impl::make_libsecret_store(); };
  factory.make_opener = [desktop_session](RunMode mode) -> std::unique_ptr<platform::Opener> {
    if (desktop_session(mode)) return platform::linux_impl::make_gio_opener();
    return std::make_unique<platform::headless::BrowserOpener>();
  };
  factory.watcher_factory = platform::linux_impl::start_inotify_watcher;
  factory.display_available = platform::linux_impl::display_available;
#ifdef OMBRIX_WITH_DESKTOP
  // `--automation` (development and test builds): the window is WebKitWebDriver's to drive.
  const bool automation = desktop::take_automation_option(arguments);
  factory.make_front_end =
      [automation](Application& app) -> Result<std::unique_ptr<app::FrontEnd>> {
    if (auto started = desktop::start_gtk(); !started) return started.error();
    desktop::ShellContext context{app.state(), app.dispatcher(), app.events(),
                                  [&app] { app.quit(); }, [&app] { app.request_restart(); }};
    desktop::WindowOptions options = desktop::build_window_options();
    options.automation = automation;
    return std::unique_ptr<app::FrontEnd>(
        std::make_unique<desktop::DesktopShell>(std::move(context), std::move(options)));
  };
#endif
  factory.notify_service_manager = platform::linux_impl::notify_service_manager;
  factory.make_trash = platform::linux_impl::make_freedesktop_trash;
  factory.make_network_monitor = platform::linux_impl::make_gio_network_monitor;
  // The session's autostart entry, in every mode (plain files). It starts the user
  // installation's `current` program when this copy runs from it, so that it outlives updates.
  factory.make_autostart = [] {
    return platform::linux_impl::make_xdg_autostart(
        platform::linux_impl::autostart_folders_from_environment(),
        update::restart_executable(update::default_layout(), update::running_executable()));
  };
  return main_entry(static_cast<int>(arguments.size()), arguments.data(), factory,
                    std::move(command_line));
}
