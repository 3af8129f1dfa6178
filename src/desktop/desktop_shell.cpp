/*
 * Builds the desktop shell around a GTK window and a PageBridge. It starts GTK, creates the window
 * and the bridge wired to each other, registers the shell services the page may call, and relays
 * hub events to the page and the tray. Blocking work such as opening targets, notifications and
 * tray commands goes to workers or the dispatcher, and replies return through the bridge. The
 * alive_ token, weak references and a fixed teardown order keep late events from reaching
 * destroyed members. opener_target() decides what a link may open.
 */
#include "desktop/desktop_shell.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/app_state.hpp"
#include "base/log.hpp"
#include "build_config.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/content_policy.hpp"
#include "desktop/updater_services.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "runtime/event_hub.hpp"
#include "runtime/worker_pool.hpp"
#include "sync/events.hpp"

namespace ombrix::desktop {
namespace {

constexpr std::string_view kLogTarget = "ombrix_desktop_lib::desktop";
constexpr const char* kFolderDialogTitle = "Choisissez le dossier du coffre";

Json error_value(const AppError& error) { return error.to_json(); }

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a shorter text simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> opener_target(std::string_view target,
                                         const std::optional<std::string>& sync_root) {
  // Mail, phone and web targets pass unchanged and are handed to the opener as URLs.
  if (starts_with(target, "mailto:") || starts_with(target, "tel:") ||
      starts_with(target, "http://") || starts_with(target, "https://"))
    return std::string(target);
  // Any other scheme, a relative path or a missing sync folder yields nothing.
  if (!starts_with(target, "/") || !sync_root) return std::nullopt;
  // Judged on the real paths, every link resolved: a link inside the folder that leads out of it
  // opens nothing.
  std::error_code error;
  const auto root = std::filesystem::canonical(*sync_root, error);
  if (error) return std::nullopt;
  const auto path = std::filesystem::canonical(std::filesystem::path(target), error);
  if (error) return std::nullopt;
  // Paths are compared component by component, not character by character. With root
  // /home/u/Vault, /home/u/VaultX/a differs at the last root component and is refused, while
  // /home/u/Vault/notes/a.txt covers the whole root.
  const auto [root_end, path_at] =
      std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (root_end != root.end()) return std::nullopt;
  // A folder opens in the file manager; a file is shown in its folder, never launched.
  if (std::filesystem::is_directory(path, error)) return path.string();
  // Example: /home/u/Vault/notes/a.txt gives /home/u/Vault/notes; the root itself, being a
  // directory, is returned as is.
  return path.parent_path().string();
}

WindowOptions build_window_options() {
  WindowOptions options;
#ifdef OMBRIX_DEV_SERVER
  // With OMBRIX_DEV_SERVER the page comes from a local server on port 1420; otherwise from the
  // page origin followed by a slash.
  options.start_uri = "http://127.0.0.1:1420/";
#else
  options.start_uri = std::string(kPageOrigin) + "/";
#endif
#ifdef OMBRIX_WEB_DEVELOPER_TOOLS
  options.developer_tools = true;
#endif
  return options;
}

Status start_gtk() {
  // The window's class (WM_CLASS on X11, the application id on Wayland) is the launcher entry's
  // name and its StartupWMClass, so the desktop puts the window under the launcher's icon. Set
  // before GTK starts, which would otherwise name the program after its file. (The window sets
  // its X11 class itself: GDK's default capitalises the name.)
  g_set_prgname(kApplicationId);
  // gtk_init_check reports a failure, such as no display, instead of exiting the process as
  // gtk_init does.
  if (!gtk_init_check(nullptr, nullptr)) return AppError::other("affichage inaccessible");
  g_set_application_name("Ombrix");
  return ok();
}

DesktopShell::DesktopShell(ShellContext context, WindowOptions options)
    : context_(std::move(context)) {
  auto& main_thread = context_.state.services().main_thread;
  // The callbacks use bridge_, which is assigned on the next statement. A link the window opens by
  // itself gets a no-op reply, so a refusal there is only logged.
  window_ = std::make_unique<MainWindow>(
      std::move(options), context_.state.services().asset_scope,
      [this](std::string_view message) { bridge_->handle_message(message); },
      [this](const std::string& uri) { open_outside(uri, [](bool, Json) {}); });
  bridge_ = std::make_unique<PageBridge>(
      context_.dispatcher, main_thread,
      [this](const std::string& script) { window_->run_script(script); });
  // A reload drops the page's listeners, so emit() stops targeting them.
  window_->on_page_reset = [this] { bridge_->forget_listeners(); };
  // The person approved this computer in the browser, which has the focus: the window comes
  // back to the front with the next screen.
  bridge_->on_answered = [this](const std::string& cmd) {
    if (cmd == "connect_with_browser") show_window();
  };
  add_services();
  // Runs on whichever thread the hub publishes on. emit() posts itself, and the tray update is
  // posted to the main thread with its values copied out of the payload.
  subscription_ =
      context_.events.subscribe([this, bridge = bridge_.get(), alive = std::weak_ptr<bool>(alive_)](
                                    std::string_view event, const nlohmann::ordered_json& payload) {
        bridge->emit(event, payload);
        if (event != sync::kStatusEvent) return;
        // The tray shows the phase, and offers "Reconnecter" while the drive refuses the token.
        std::string phase;
        if (payload.contains("phase") && payload["phase"].is_string())
          phase = payload["phase"].get<std::string>();
        // A null default makes a missing or non-string code compare unequal.
        const bool refused = payload.value("code", Json()) == "unauthorized";
        // Paused is judged only by an object being present under "paused", whatever it holds.
        const bool paused = payload.contains("paused") && payload["paused"].is_object();
        context_.state.services().main_thread.post([this, alive, phase, refused, paused] {
          // The destructor resets alive_ early, so a post that runs late finds the lock empty and
          // leaves the tray alone.
          if (!alive.lock() || !tray_) return;
          if (!phase.empty()) tray_->show_phase(phase);
          tray_->show_reconnect(refused);
          tray_->show_paused(paused);
        });
      });
  // A click on one of our notifications opens the window.
  context_.state.services().notifier.set_on_click([this] { show_window(); });
  // Each action reuses an existing shell path: presenting the window, revealing the folder,
  // quitting, reconnecting through the page, or dispatching pause_sync and resume_sync.
  tray_ = std::make_unique<Tray>(TrayActions{
      [this] { show_window(); },
      [this] { reveal_folder(); },
      [this] {
        log::info(log::kTray, "Quitter");
        if (context_.quit) context_.quit();
      },
      [this] {
        // The page runs the pairing, as its own "Reconnecter" button does.
        show_window();
        bridge_->emit(kReconnectEvent, Json::object());
      },
      [this] {
        tray_command("pause_sync", Json{{"minutes", nullptr}});
      },
      [this] { tray_command("resume_sync", Json::object()); },
  });
  // A pause saved by an earlier run shows from the start.
  tray_->show_paused(context_.state.pause().has_value());
}

DesktopShell::~DesktopShell() {
  // Unsubscribing first stops new hub events from reaching the bridge and the tray while they are
  // torn down.
  context_.events.unsubscribe(subscription_);
  context_.state.services().notifier.set_on_click({});
  // Resetting alive_ expires the weak references held by tray updates that are already posted.
  alive_.reset();
  // An install under way answers through the bridge: it ends (its download stopped) first.
  updater_stop_.request_stop();
  // The stop is requested before the pool is destroyed, so an install in progress is asked to end
  // first.
  updater_thread_.reset();
  // The window calls the bridge and the bridge the window: the window goes first, its callbacks
  // with it, then the bridge.
  tray_.reset();
  // The page-reset callback calls into the bridge, so it is cleared before the window goes. The
  // bridge, whose script runner targets the window, is destroyed last.
  window_->on_page_reset = nullptr;
  window_.reset();
  bridge_.reset();
}

void DesktopShell::show_window() { window_->present(); }

void DesktopShell::tray_command(const std::string& name, Json args) {
  // Off the main loop, as the page's calls; the status event that follows updates the tray.
  log::info(log::kTray, "{}", name);
  // Caller::Page puts tray commands under the same caller as the page's own calls.
  context_.dispatcher.dispatch(
      name, std::move(args),
      [name](commands::CommandOutcome outcome) {
        if (outcome.kind == commands::CommandOutcome::Kind::Answered) return;
        // A failure's message sits in the outcome's value and a refusal's in its own string;
        // either one is only logged.
        const std::string reason = outcome.kind == commands::CommandOutcome::Kind::Failed
                                       ? outcome.value.value("message", std::string())
                                       : outcome.refusal;
        log::warning(log::kTray, "{} : {}", name, reason);
      },
      commands::Caller::Page);
}

void DesktopShell::reveal_folder() {
  // The same operation as the reveal_sync_root command, off the main loop; a failure is only
  // logged.
  context_.dispatcher.dispatch(
      "reveal_sync_root", Json::object(), [](commands::CommandOutcome outcome) {
        if (outcome.kind == commands::CommandOutcome::Kind::Answered) return;
        const std::string reason = outcome.kind == commands::CommandOutcome::Kind::Failed
                                       ? outcome.value.value("message", std::string())
                                       : outcome.refusal;
        log::warning(log::kTray, "dossier local non ouvert : {}", reason);
      });
}

void DesktopShell::open_outside(const std::string& requested, Reply reply) {
  const std::optional<std::string> allowed =
      opener_target(requested, context_.state.settings().sync_root);
  if (!allowed) {
    log::warning(kLogTarget, "ouverture refusée : {}", requested);
    reply(false, refusal("ouverture non autorisée : " + requested));
    return;
  }
  auto& opener = context_.state.services().opener;
  const bool submitted =
      context_.state.services().workers.submit([&opener, target = *allowed, reply] {
        Status opened = target.front() == '/' ? opener.open_path(target) : opener.open_url(target);
        if (opened)
          reply(true, nullptr);
        else
          reply(false, error_value(opened.error()));
      });
  // When submit() turns the task down, the refusal is answered here instead.
  if (!submitted) reply(false, refusal("arrêt en cours"));
}

void DesktopShell::add_services() {
  PageBridge& bridge = *bridge_;
  bridge.add_service("path:homeDir", [](const Json&, Reply reply) {
    reply(true, Json(std::string(g_get_home_dir())));
  });
  bridge.add_service("app:getVersion",
                     [](const Json&, Reply reply) { reply(true, Json(build::kVersion)); });
  bridge.add_service("app:getName", [](const Json&, Reply reply) { reply(true, Json("Ombrix")); });
  bridge.add_service("app:getIdentifier",
                     [](const Json&, Reply reply) { reply(true, Json("com.ombrix.desktop")); });
  bridge.add_service("window:title",
                     [this](const Json&, Reply reply) { reply(true, Json(window_->title())); });
  bridge.add_service("window:innerSize", [this](const Json&, Reply reply) {
    int width = 0, height = 0;
    window_->size(width, height);
    // The window fills the out-parameters; they start at zero in case it leaves them unset.
    reply(true, Json{{"width", width}, {"height", height}});
  });
  bridge.add_service("window:outerPosition", [this](const Json&, Reply reply) {
    int x = 0, y = 0;
    window_->position(x, y);
    reply(true, Json{{"x", x}, {"y", y}});
  });
  bridge.add_service("window:isVisible",
                     [this](const Json&, Reply reply) { reply(true, Json(window_->visible())); });
  bridge.add_service("window:isMaximized",
                     [this](const Json&, Reply reply) { reply(true, Json(window_->maximized())); });
  bridge.add_service("window:isMinimized",
                     [this](const Json&, Reply reply) { reply(true, Json(window_->minimized())); });
  bridge.add_service("window:isFocused",
                     [this](const Json&, Reply reply) { reply(true, Json(window_->focused())); });
  bridge.add_service("window:toggleMaximize", [this](const Json&, Reply reply) {
    window_->toggle_maximize();
    reply(true, nullptr);
  });
  bridge.add_service("dialog:openFolder", [this](const Json& args, Reply reply) {
    const std::string title = args.contains("title") && args["title"].is_string()
                                  ? args["title"].get<std::string>()
                                  : std::string(kFolderDialogTitle);
    // The native chooser goes through the desktop portal when the program runs sandboxed.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_->widget()),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choisir", "Annuler");
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The reply moves to the heap and is tied to the chooser's lifetime. The response handler
    // answers with the path or null, then unrefs the dialog, which runs the destroy callback. That
    // second call is ignored by the bridge's once-guard, while a dialog destroyed without any
    // response still answers null.
    auto* pending = new Reply(std::move(reply));
    g_object_set_data_full(G_OBJECT(chooser), "ombrix-reply", pending, [](gpointer data) {
      auto* unanswered = static_cast<Reply*>(data);
      (*unanswered)(true, nullptr);  // no answer yet: the dialog went away without a choice
      delete unanswered;
    });
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) noexcept {
                       auto* answer =
                           static_cast<Reply*>(g_object_get_data(G_OBJECT(dialog), "ombrix-reply"));
                       Json chosen = nullptr;
                       // Only Accept yields a path; Cancel or closing answers ok with null, not
                       // with an error.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                         if (path != nullptr) chosen = std::string(path);
                         g_free(path);
                       }
                       (*answer)(true, std::move(chosen));
                       // Drops the reference created by gtk_file_chooser_native_new, which ends
                       // the dialog's life.
                       g_object_unref(dialog);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  bridge.add_service("log:write", [](const Json& args, Reply reply) {
    // Example: {level: "warn"} logs a warning, "trace" logs at debug, and an unknown level logs at
    // info.
    const std::string level = args.value("level", std::string("info"));
    const std::string message = args.value("message", std::string());
    constexpr std::string_view kPage = "ombrix_desktop_lib::page";
    if (level == "error")
      log::error(kPage, "{}", message);
    else if (level == "warn" || level == "warning")
      log::warning(kPage, "{}", message);
    else if (level == "debug" || level == "trace")
      log::debug(kPage, "{}", message);
    else
      log::info(kPage, "{}", message);
    reply(true, nullptr);
  });
  // Notifications are always reported as allowed, and no permission is asked of the desktop.
  bridge.add_service("notification:isPermissionGranted",
                     [](const Json&, Reply reply) { reply(true, Json(true)); });
  bridge.add_service("notification:requestPermission",
                     [](const Json&, Reply reply) { reply(true, Json("granted")); });
  bridge.add_service("notification:send", [this](const Json& args, Reply reply) {
    if (!args.contains("title") || !args["title"].is_string()) {
      reply(false, refusal("notification:send attend {title, body}"));
      return;
    }
    const std::string title = args["title"].get<std::string>();
    const std::string body = args.value("body", std::string());
    auto& notifier = context_.state.services().notifier;
    // notify() runs on a worker, and ok is answered only after it returns.
    context_.state.services().workers.submit([&notifier, title, body, reply] {
      notifier.notify(title, body);
      reply(true, nullptr);
    });
  });
  bridge.add_service("opener:open", [this](const Json& args, Reply reply) {
    if (!args.contains("target") || !args["target"].is_string()) {
      reply(false, refusal("opener:open attend {target}"));
      return;
    }
    open_outside(args["target"].get<std::string>(), std::move(reply));
  });
  bridge.add_service("process:restart", [this](const Json&, Reply reply) {
    // The reply is issued before the restart callback runs.
    reply(true, nullptr);
    if (context_.restart) context_.restart();
  });
  // The updater services are registered last, with the settings that updater_settings() provides.
  use_updater_settings(updater_settings());
}

void DesktopShell::use_updater_settings(update::UpdaterSettings settings) {
  // A single-threaded pool, made on first use and kept across later calls.
  if (!updater_thread_) updater_thread_ = std::make_unique<runtime::WorkerPool>("updater", 1);
  // Each settings object gets the shell's stop token, which the destructor triggers.
  settings.stop = updater_stop_.get_token();
  add_updater_services(*bridge_, *updater_thread_, std::move(settings));
}

}  // namespace ombrix::desktop
