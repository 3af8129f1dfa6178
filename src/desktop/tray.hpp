// The tray icon: a StatusNotifierItem of our own on the session bus, with its menu ("Ouvrir
// Ombrix", "Ouvrir le dossier du coffre", "Suspendre la synchronisation" or, while paused,
// "Reprendre la synchronisation", a separator, "Quitter", and "Reconnecter" first while the
// drive refuses this computer's token) exported through dbusmenu. A
// left click (the item's Activate) shows the window; the menu opens with the panel's secondary
// click. Its tooltip says where the mirror stands (the sync status's phase, in the dashboard
// badge's words, or "En pause") and an overlay icon marks a pass under way, a pause or a failure.
// Created once at start-up and kept until exit; created, used and destroyed on the main thread
// only. Without a session bus or a panel the item simply stays unseen.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GObject GObject;

namespace ombrix::desktop {

struct TrayActions {
  std::function<void()> open_window;
  std::function<void()> open_folder;
  std::function<void()> quit;
  std::function<void()> reconnect;  // the "Reconnecter" entry, shown while the token is refused
  std::function<void()> pause;      // "Suspendre la synchronisation" (until resumed)
  std::function<void()> resume;     // "Reprendre la synchronisation"
};

class Tray {
 public:
  // The object path of the item and of its menu on the bus.
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";

  explicit Tray(TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The bus name the item is published under ("org.kde.StatusNotifierItem-PID-1"), empty until
  // the session bus answered.
  const std::string& bus_name() const { return bus_name_; }

  // Runs the action of the entry with this identifier ("open", "folder", "pause", "resume",
  // "quit", "reconnect"); others: nothing.
  void activate(const char* identifier);

  // Shows the sync status's phase ("disabled", "idle", "syncing", "error"; any other reads as
  // "disabled") in the tooltip and the overlay icon, and tells the panel when they change.
  void show_phase(std::string_view phase);
  // Shows whether syncing is paused: the pause entry becomes "Reprendre la synchronisation"
  // (identifier "resume") and the tooltip says "En pause"; or back.
  void show_paused(bool paused);
  // The tooltip's line about the mirror ("En attente", "À jour", …) and the overlay icon's name
  // ("" for none).
  const char* state_text() const { return state_text_; }
  const char* overlay_icon() const { return overlay_icon_; }
  // Puts the "Reconnecter" entry at the top of the menu (the drive refuses this computer's
  // token), or takes it away.
  void show_reconnect(bool shown);

 private:
  static void on_bus(GObject* source, GAsyncResult* result, void* self) noexcept;
  void publish(GDBusConnection* connection);
  void register_with_watcher();
  // Sets the tooltip's text and overlay icon from the phase and the pause, telling the panel.
  void refresh_state();

  TrayActions actions_;
  const char* state_text_;
  const char* overlay_icon_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned object_id_ = 0;
  unsigned name_id_ = 0;
  unsigned watch_id_ = 0;
  std::string bus_name_;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  DbusmenuMenuitem* reconnect_item_ = nullptr;  // owned; in the menu while shown
  DbusmenuMenuitem* pause_item_ = nullptr;      // the menu's; "pause" or "resume"
  std::string phase_ = "disabled";
  bool paused_ = false;
  bool reconnect_shown_ = false;
};

}  // namespace ombrix::desktop
