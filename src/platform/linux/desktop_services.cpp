#include "platform/linux/desktop_services.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/log.hpp"

namespace ombrix::platform::linux_impl {
namespace fs = std::filesystem;
namespace {

// Used both as the desktop-entry hint and as the themed icon name that notification_icon returns.
constexpr const char* kAppId = "com.ombrix.desktop";

// The click action, shared with the notifications still on screen (they may outlive the
// notifier).
struct ClickAction {
  std::mutex mutex;  // guards action
  std::function<void()> action;
};

// The user's data folder comes first, then each system folder GLib reports; notification_icon
// searches all of them.
std::vector<fs::path> xdg_data_dirs() {
  std::vector<fs::path> dirs{g_get_user_data_dir()};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir)
    dirs.emplace_back(*dir);
  return dirs;
}

// A failed read gives an empty path, which makes notification_icon skip the two file fallbacks.
fs::path executable_path() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error);
}

class LibnotifyNotifier final : public Notifier {
 public:
  // The icon is resolved only here, so an icon installed later is seen only by a new notifier.
  LibnotifyNotifier() : icon_(notification_icon(xdg_data_dirs(), executable_path())) {}

  void notify(const std::string& title, const std::string& body) override {
    {
      std::scoped_lock lock(init_mutex_);
      // The lock stops two threads from starting libnotify together; after a failed start this
      // notification is dropped and the next call tries again.
      if (!notify_is_initted() && !notify_init("Ombrix")) {
        log::warning(log::kSync, "notifications indisponibles");
        return;
      }
    }
    NotifyNotification* notification =
        notify_notification_new(title.c_str(), body.c_str(), icon_.c_str());
    notify_notification_set_app_name(notification, "Ombrix");
    notify_notification_set_hint_string(notification, "desktop-entry", kAppId);
    // A click (the default action) opens the window. libnotify delivers it on the default main
    // context, the main thread's; the notification stays referenced until it is closed.
    notify_notification_add_action(
        notification, "default", "Ouvrir Ombrix",
        [](NotifyNotification*, char*, gpointer data) {
          // data is the heap copy of the shared_ptr passed below. The action is copied under the
          // lock and run outside it, so it can call set_on_click itself without a deadlock.
          auto& click = **static_cast<std::shared_ptr<ClickAction>*>(data);
          std::function<void()> action;
          {
            std::scoped_lock lock(click.mutex);
            action = click.action;
          }
          if (action) action();
        },
        new std::shared_ptr<ClickAction>(click_),
        [](gpointer data) { delete static_cast<std::shared_ptr<ClickAction>*>(data); });
    // This handler releases the reference from notify_notification_new when the notification
    // closes. The action's free function deletes the shared_ptr copy, so ClickAction lives as long
    // as the notification.
    g_signal_connect(
        notification, "closed",
        G_CALLBACK(+[](NotifyNotification* closed, gpointer) noexcept { g_object_unref(closed); }),
        nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      log::warning(log::kSync, "notification non affichée : {}",
                   error != nullptr ? error->message : "raison inconnue");
      if (error != nullptr) g_error_free(error);
      g_object_unref(notification);  // never shown, never closed
    }
  }

  // This also changes the action of notifications already on screen, because they share click_.
  void set_on_click(std::function<void()> action) override {
    std::scoped_lock lock(click_->mutex);
    click_->action = std::move(action);
  }

 private:
  const std::string icon_;
  std::mutex init_mutex_;  // guards libnotify's one-time initialisation
  // Shared rather than owned, so notifications still on screen keep it alive.
  std::shared_ptr<ClickAction> click_ = std::make_shared<ClickAction>();
};

// GIO found no application, or the one it found failed: what to do, with GIO's own text (often
// English) as the detail.
AppError launch_failed(const std::string& uri, const std::string& reason) {
  return AppError::other(
             "Aucune application n'a pu l'ouvrir : choisissez une application par défaut dans "
             "les réglages du système, puis réessayez.")
      .with_detail(uri + " : " + reason);
}

// GIO picks the default application for the URI; the failure text comes from GError when there is
// one.
Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "raison inconnue";
    if (error != nullptr) g_error_free(error);
    return launch_failed(uri, reason);
  }
  return ok();
}

// A local page (the pairing hand-off) goes to the web browser, not to whatever edits HTML files:
// the handler of https addresses, given the file's URL.
Status launch_in_browser(const std::string& uri) {
  GAppInfo* browser = g_app_info_get_default_for_uri_scheme("https");
  // With no https handler, it falls back to the general launch.
  if (browser == nullptr) return launch_uri(uri);
  // This one-element list is built on the stack and borrows uri's buffer only for the call.
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(browser, &uris, nullptr, &error);
  g_object_unref(browser);
  if (!launched) {
    std::string reason = error != nullptr ? error->message : "raison inconnue";
    if (error != nullptr) g_error_free(error);
    return launch_failed(uri, reason);
  }
  return ok();
}

class GioOpener final : public Opener {
 public:
  Status open_url(const std::string& url) override {
    if (url.rfind("file://", 0) == 0) return launch_in_browser(url);
    return launch_uri(url);
  }

  Status open_path(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    Status launched = launch_uri(uri);
    g_free(uri);
    return launched;
  }
};

}  // namespace

// An icon of any of the four sizes in any data folder counts as installed. Lookup errors count as
// absent.
std::string notification_icon(const std::vector<fs::path>& data_dirs, const fs::path& executable) {
  std::error_code error;
  for (const fs::path& dir : data_dirs) {
    const fs::path theme = dir / "icons" / "hicolor";
    for (const char* file :
         {"scalable/apps/com.ombrix.desktop.svg", "128x128/apps/com.ombrix.desktop.png",
          "256x256/apps/com.ombrix.desktop.png", "32x32/apps/com.ombrix.desktop.png"})
      if (fs::is_regular_file(theme / file, error)) return kAppId;
  }
  // For /opt/x/bin/ombrix, it tries /opt/x/bin/data/icons/128x128/com.ombrix.desktop.png, then
  // /opt/x/share/icons/hicolor/scalable/apps/com.ombrix.desktop.svg, and returns the first found
  // as a full path.
  if (!executable.empty()) {
    const fs::path folder = executable.parent_path();
    for (const fs::path& file : {folder / "data" / "icons" / "128x128" / "com.ombrix.desktop.png",
                                 folder.parent_path() / "share" / "icons" / "hicolor" / "scalable" /
                                     "apps" / "com.ombrix.desktop.svg"})
      if (fs::is_regular_file(file, error)) return file.string();
  }
  // When nothing is found, the name is returned anyway.
  return kAppId;
}

std::unique_ptr<Notifier> make_libnotify_notifier() {
  return std::make_unique<LibnotifyNotifier>();
}

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

// An empty variable counts as unset; nothing checks that the display answers.
bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

}  // namespace ombrix::platform::linux_impl
