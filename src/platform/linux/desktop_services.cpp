#include "platform/linux/desktop_services.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <mutex>

#include "log.hpp"

namespace ombrix::platform::linux_impl {
namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    {
      std::scoped_lock lock(init_mutex_);
      if (!notify_is_initted() && !notify_init("Ombrix")) {
        log::warning(log::kSync, "notifications indisponibles");
        return;
      }
    }
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), "ombrix");
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      log::warning(log::kSync, "notification non affichée : {}",
                   error != nullptr ? error->message : "raison inconnue");
      if (error != nullptr) g_error_free(error);
    }
    g_object_unref(notification);
  }

 private:
  std::mutex init_mutex_;  // guards libnotify's one-time initialisation
};

Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "raison inconnue";
    if (error != nullptr) g_error_free(error);
    return AppError::other(reason);
  }
  return ok();
}

// A local page (the pairing hand-off) goes to the web browser, not to whatever edits HTML files:
// the handler of https addresses, given the file's URL.
Status launch_in_browser(const std::string& uri) {
  GAppInfo* browser = g_app_info_get_default_for_uri_scheme("https");
  if (browser == nullptr) return launch_uri(uri);
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(browser, &uris, nullptr, &error);
  g_object_unref(browser);
  if (!launched) {
    std::string reason = error != nullptr ? error->message : "raison inconnue";
    if (error != nullptr) g_error_free(error);
    return AppError::other(reason);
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

std::unique_ptr<Notifier> make_libnotify_notifier() { return std::make_unique<LibnotifyNotifier>(); }

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

}  // namespace ombrix::platform::linux_impl
