/*
 * Publishes the application's tray icon as a status notifier item on the session bus, with its
 * menu exported by a dbusmenu server. The constructor builds the menu and asks for the bus
 * asynchronously. on_bus then hands the connection to publish, which registers the item object,
 * owns a per-process bus name and watches the panel's watcher so the item registers again each
 * time the watcher appears. The panel reads properties through on_property and calls on_method.
 * Menu clicks reach activate through on_entry, using the identifier stored on each item.
 * show_phase and show_paused update the tooltip and overlay, and signal the panel only once the
 * object is on the bus.
 */
#include "desktop/tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/log.hpp"

namespace ombrix::desktop {
namespace {

// One menu row. identifier is attached to the item and later handed to Tray::activate; a null
// label makes a separator with no handler.
struct Entry {
  const char* identifier;
  const char* label;  // null: a separator
};

// Menu order top to bottom. "Reconnecter" is not here: it is a separate item inserted at position
// 0 on demand.
constexpr Entry kEntries[] = {
    {"open", "Ouvrir Ombrix"},
    {"folder", "Ouvrir le dossier du coffre"},
    {"pause", "Suspendre la synchronisation"},
    {nullptr, nullptr},
    {"quit", "Quitter"},
};

// The phases of the sync status, in the dashboard badge's words, with the overlay icon of each.
struct PhaseLook {
  std::string_view phase;
  const char* text;
  const char* overlay;
};

constexpr PhaseLook kPhases[] = {
    {"disabled", "En attente", ""},
    {"idle", "À jour", ""},
    {"syncing", "Synchronisation…", "emblem-synchronizing"},
    {"error", "Synchronisation interrompue", "dialog-warning"},
};

// Used instead of any phase's look while paused, so a paused error shows "En pause".
constexpr PhaseLook kPaused{"paused", "En pause", "media-playback-pause"};

const PhaseLook& look_of(std::string_view phase) {
  for (const PhaseLook& look : kPhases)
    if (look.phase == phase) return look;
  // Any unknown phase falls back to the first entry ("disabled"). For example, look_of("stopped")
  // yields "En attente" with no overlay.
  return kPhases[0];
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Introspection data for the item object; publish registers its only interface, and on_property
// and on_method serve its properties and methods.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// Activate is the panel's primary (left) click on the icon: it shows the window. The secondary
// click opens the exported menu on the panel's side; the other pointer events do nothing.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer data) noexcept {
  try {
    if (std::strcmp(method, "Activate") == 0) static_cast<Tray*>(data)->activate("open");
  } catch (...) {
    log::error(log::kTray, "icône : exception");
  }
  // Every method call is answered with an empty reply, even after an exception, because each
  // invocation must be completed exactly once.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Property getter for the registered item; data is the Tray passed in publish. Each value is built
// fresh, so the tooltip and overlay always reflect the current state_text_ and overlay_icon_.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError** error, gpointer data) noexcept {
  const auto* tray = static_cast<const Tray*>(data);
  if (std::strcmp(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
  if (std::strcmp(name, "Id") == 0) return g_variant_new_string("com.ombrix.desktop");
  if (std::strcmp(name, "Title") == 0) return g_variant_new_string("Ombrix");
  if (std::strcmp(name, "Status") == 0) return g_variant_new_string("Active");
  if (std::strcmp(name, "WindowId") == 0) return g_variant_new_int32(0);
  if (std::strcmp(name, "IconName") == 0) return g_variant_new_string("com.ombrix.desktop");
  if (std::strcmp(name, "OverlayIconName") == 0) return g_variant_new_string(tray->overlay_icon());
  if (std::strcmp(name, "IconThemePath") == 0 || std::strcmp(name, "AttentionIconName") == 0)
    return g_variant_new_string("");
  // Tooltip is (icon name, empty pixmap list, title, text); only the text varies, with the phase
  // or the pause.
  if (std::strcmp(name, "ToolTip") == 0)
    return g_variant_new("(s@a(iiay)ss)", "com.ombrix.desktop",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Ombrix",
                         tray->state_text());
  if (std::strcmp(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
  if (std::strcmp(name, "Menu") == 0) return g_variant_new_object_path(Tray::kMenuPath);
  // Properties in the introspection data but not matched above would end here with an
  // unknown-property error.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
  return nullptr;
}

// No setter: every property is declared read-only.
const GDBusInterfaceVTable kItemVTable = {on_method, on_property, nullptr, {}};

// The identifier is read at click time rather than bound at connect time, because show_paused
// swaps the pause item's identifier between "pause" and "resume".
void on_entry(DbusmenuMenuitem* item, guint, gpointer data) noexcept {
  const auto* identifier =
      static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ombrix-identifier"));
  try {
    static_cast<Tray*>(data)->activate(identifier);
  } catch (...) {
    log::error(log::kTray, "menu : exception");
  }
}

}  // namespace

// The initial text and overlay come from kPhases[0], matching phase_'s default "disabled", so
// state and display agree before any show_phase.
Tray::Tray(TrayActions actions)
    : actions_(std::move(actions)),
      state_text_(kPhases[0].text),
      overlay_icon_(kPhases[0].overlay) {
  menu_root_ = dbusmenu_menuitem_new();
  for (const Entry& entry : kEntries) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.label == nullptr) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label);
      // The identifiers are string literals with static lifetime, so no destroy notifier is
      // needed.
      g_object_set_data(G_OBJECT(item), "ombrix-identifier", const_cast<char*>(entry.identifier));
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_entry), this);
      // Kept as a borrowed pointer so show_paused can relabel the item later.
      if (std::strcmp(entry.identifier, "pause") == 0) pause_item_ = item;
    }
    dbusmenu_menuitem_child_append(menu_root_, item);
    // Drops this constructor's reference; from here on the item lives through the root menu.
    g_object_unref(item);
  }
  // Not appended here. This reference is kept so show_reconnect can insert and remove the same
  // item any number of times; the destructor releases it.
  reconnect_item_ = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(reconnect_item_, DBUSMENU_MENUITEM_PROP_LABEL, "Reconnecter");
  g_object_set_data(G_OBJECT(reconnect_item_), "ombrix-identifier", const_cast<char*>("reconnect"));
  g_signal_connect(reconnect_item_, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_entry),
                   this);
  menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu_server_, menu_root_);

  // The bus is reached without blocking the main loop.
  cancellable_ = g_cancellable_new();
  // Asynchronous: until on_bus runs, object_id_ stays 0 and refresh_state only updates the fields.
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &Tray::on_bus, this);
}

Tray::~Tray() {
  // Cancels first, so a pending bus request or watcher call completes as cancelled instead of
  // calling back into this destroyed object.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  // Each handle is released only if publish got that far, since any of them may still be 0.
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (name_id_ != 0) g_bus_unown_name(name_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
  if (connection_ != nullptr) g_object_unref(connection_);
  g_object_unref(menu_server_);
  g_object_unref(menu_root_);
  g_object_unref(reconnect_item_);
}

void Tray::show_reconnect(bool shown) {
  // The guard keeps the item from being inserted twice or deleted when it is absent.
  if (shown == reconnect_shown_) return;
  reconnect_shown_ = shown;
  if (shown) {
    dbusmenu_menuitem_child_add_position(menu_root_, reconnect_item_, 0);
  } else {
    dbusmenu_menuitem_child_delete(menu_root_, reconnect_item_);
  }
}

void Tray::on_bus(GObject*, GAsyncResult* result, void* self) noexcept {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  // On failure there is no tray on the bus; the log skips cancellation, which only happens from
  // the destructor.
  if (connection == nullptr) {
    // Cancelled: the tray is gone already, `self` with it.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log::warning(log::kTray, "icône de la barre d'état absente : {}", error->message);
    g_error_free(error);
    return;
  }
  static_cast<Tray*>(self)->publish(connection);
}

// Takes over the connection reference from g_bus_get_finish; the destructor releases it.
void Tray::publish(GDBusConnection* connection) {
  connection_ = connection;
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  object_id_ = g_dbus_connection_register_object(connection_, kItemPath, node->interfaces[0],
                                                 &kItemVTable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  // The connection is kept even when registration fails; object_id_ stays 0, so refresh_state
  // never emits signals on it.
  if (object_id_ == 0) {
    log::warning(log::kTray, "icône de la barre d'état absente : {}", error->message);
    g_error_free(error);
    return;
  }
  // One name per process. For example, with process id 4242 the name is
  // "org.kde.StatusNotifierItem-4242-1", which register_with_watcher sends to the watcher.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  // Ownership is requested without callbacks; registration does not wait for it to be acquired.
  name_id_ =
      g_bus_own_name_on_connection(connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  // The panel's watcher may start after us, or restart: register each time it appears.
  watch_id_ = g_bus_watch_name_on_connection(
      connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        // Runs on every appearance of the watcher, including the first one found at watch time, so
        // a restarted panel learns of the item again.
        static_cast<Tray*>(self)->register_with_watcher();
      },
      nullptr, this, nullptr);
}

// The call uses cancellable_, so the destructor stops a call still in flight.
void Tray::register_with_watcher() {
  // Fire and forget: a watcher that refuses leaves the icon unseen, nothing else.
  g_dbus_connection_call(connection_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, nullptr, nullptr);
  log::debug(log::kTray, "icône inscrite auprès de la barre d'état ({})", bus_name_);
}

void Tray::show_phase(std::string_view phase) {
  // Stored even while paused, so unpausing shows the latest phase rather than a stale one.
  phase_ = std::string(phase);
  refresh_state();
}

void Tray::show_paused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  // The same menu item toggles between the two roles. After show_paused(true), a click sends
  // "resume"; after show_paused(false), it sends "pause" again.
  dbusmenu_menuitem_property_set(
      pause_item_, DBUSMENU_MENUITEM_PROP_LABEL,
      paused ? "Reprendre la synchronisation" : "Suspendre la synchronisation");
  g_object_set_data(G_OBJECT(pause_item_), "ombrix-identifier",
                    const_cast<char*>(paused ? "resume" : "pause"));
  refresh_state();
}

void Tray::refresh_state() {
  // A pause says more than the phase it keeps (an error stays visible in the window).
  const PhaseLook& look = paused_ ? kPaused : look_of(phase_);
  // Pointer comparison works because state_text_ only ever holds text pointers from kPhases or
  // kPaused. An unchanged look returns early without signalling.
  if (look.text == state_text_) return;
  state_text_ = look.text;
  // Overlay names are compared by content. For example, going from "disabled" to "idle" changes
  // only the text, so only NewToolTip is sent; going from "idle" to "syncing" sends both signals.
  const bool overlay_changed = std::strcmp(look.overlay, overlay_icon_) != 0;
  overlay_icon_ = look.overlay;
  if (object_id_ == 0) return;  // not on the bus yet: the panel reads the properties later
  g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                "NewToolTip", nullptr, nullptr);
  if (overlay_changed)
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                  "NewOverlayIcon", nullptr, nullptr);
}

void Tray::activate(const char* identifier) {
  // A null identifier, from an item without one, does nothing.
  if (identifier == nullptr) return;
  // Each check is independent and skips unset actions; an unknown identifier matches none of them.
  if (std::strcmp(identifier, "open") == 0 && actions_.open_window) actions_.open_window();
  if (std::strcmp(identifier, "folder") == 0 && actions_.open_folder) actions_.open_folder();
  if (std::strcmp(identifier, "pause") == 0 && actions_.pause) actions_.pause();
  if (std::strcmp(identifier, "resume") == 0 && actions_.resume) actions_.resume();
  if (std::strcmp(identifier, "quit") == 0 && actions_.quit) actions_.quit();
  if (std::strcmp(identifier, "reconnect") == 0 && actions_.reconnect) actions_.reconnect();
}

}  // namespace ombrix::desktop
