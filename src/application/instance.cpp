#include "application/instance.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "build_config.hpp"
#include "cli/control_socket.hpp"
#include "cli/entry.hpp"
#include "cli/instance_lock.hpp"
#include "update/installation.hpp"

namespace ombrix {
namespace {

// Starts the program again in place of this process, with the same arguments: after an update,
// the version that `current` of the user installation now points to. The control socket is
// closed by then and the instance lock's descriptor is close-on-exec, so the new program takes
// the lock over. Returns only when that fails, which is logged: `current` is back on this
// version by then, and the caller exits with a failure so that a service manager starts it again.
void restart_program(std::vector<std::string>& arguments) {
  const std::filesystem::path self = update::running_executable();
  const std::filesystem::path program =
      self.empty() ? std::filesystem::path("/proc/self/exe")
                   : update::restart_executable(update::default_layout(), self);
  log::info(log::kLib, "redémarrage de Ombrix ({})", program.string());
  if (self.empty()) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    log::error(log::kLib, "Ombrix n'a pas pu redémarrer ({}).", std::strerror(errno));
    return;
  }
  const AppError failure = update::restart_into_current(update::default_layout(), self, arguments);
  log::error(log::kLib, "{}", failure.message());
}

}  // namespace

int run_instance(PlatformFactory& factory, RunMode mode,
                 std::vector<std::string> restart_arguments) {
  // A long-running process: large blocks (request lines, listings, transfer buffers) are mapped
  // on their own and go back to the system when freed, rather than staying in the allocator's
  // arenas after a burst. A fixed threshold also stops glibc from raising it after each burst.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  cli::open_log_file();
  cli::report_unknown_log_level(true);
  auto folder = cli::config_folder();
  if (!folder) {
    log::error(log::kLib, "erreur au lancement de Ombrix : {}", folder.error().message());
    return cli::kExitCommandError;
  }
  auto lock = cli::InstanceLock::try_acquire(*folder);
  if (!lock) {
    log::error(log::kLib, "erreur au lancement de Ombrix : {}", lock.error().message());
    return cli::kExitCommandError;
  }
  if (!lock->has_value()) {
    // Another instance holds this configuration folder: ask it to show itself.
    cli::show_running_instance();
    std::cerr << "Ombrix tourne déjà pour ce dossier de configuration." << std::endl;
    return mode == RunMode::Desktop ? cli::kExitOk : cli::kExitCommandError;
  }
  auto app = Application::set_up(factory, mode);
  if (!app) {
    log::error(log::kLib, "erreur au lancement de Ombrix : {}", app.error().message());
    return cli::kExitCommandError;
  }
  Application& application = **app;
  auto place = cli::control_socket_place();
  if (!place) {
    log::error(log::kLib, "erreur au lancement de Ombrix : {}", place.error().message());
    return cli::kExitCommandError;
  }
  for (const auto& why : place->refused)
    log::warning(log::kLib, "dossier refusé pour le socket de contrôle : {}", why);
  // SIGINT and SIGTERM end the loop cleanly from before the socket appears: whoever sees the
  // socket may already ask the instance to stop.
  application.main_loop().quit_on_signals();
  cli::ControlServer server(application.dispatcher(), application.events(),
                            [&] { application.show_window(); });
  if (!place->socket) {
    log::warning(log::kLib,
                 "aucun dossier sûr pour le socket de contrôle : Ombrix tourne sans (ombrix call, "
                 "events et status ne l'atteignent pas)");
  } else {
    if (!place->refused.empty())
      log::warning(log::kLib, "socket de contrôle placé dans {}",
                   place->socket->parent_path().string());
    if (auto started = server.start(*place->socket); !started) {
      log::error(log::kLib, "erreur au lancement de Ombrix : {}", started.error().message());
      return cli::kExitCommandError;
    }
  }
  log::info(log::kLib, "Ombrix {} démarré ({})", build::kVersion,
            mode == RunMode::Headless ? "sans fenêtre" : "bureau");
  // The control socket answers from here on: a service manager may count the instance as started.
  if (factory.notify_service_manager) factory.notify_service_manager("READY=1");
  application.main_loop().run();
  if (factory.notify_service_manager) factory.notify_service_manager("STOPPING=1");
  log::info(log::kLib, "arrêt de Ombrix");
  server.stop();
  application.shut_down();
  if (application.restart_requested()) {
    restart_program(restart_arguments);
    return cli::kExitCommandError;  // still here: the restart failed
  }
  return cli::kExitOk;
}

Result<commands::CommandOutcome> call_in_process(PlatformFactory& factory, const std::string& name,
                                                 const commands::Json& args) {
  auto app = Application::set_up(factory, RunMode::Call);
  if (!app) return app.error();
  Application& application = **app;
  commands::CommandOutcome answer;
  std::jthread waiter;
  application.main_loop().post([&] {
    application.dispatcher().dispatch(name, args, [&](commands::CommandOutcome outcome) {
      answer = std::move(outcome);
      // Wait for the tasks the command started off the main thread, then end the loop.
      application.main_loop().post([&] {
        waiter = std::jthread([&] {
          application.workers().wait_idle();
          application.main_loop().quit();
        });
      });
    });
  });
  application.main_loop().run();
  if (waiter.joinable()) waiter.join();
  application.shut_down();
  return answer;
}

}  // namespace ombrix
