#include "desktop/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>

#include "log.hpp"

namespace ombrix::desktop {
namespace {

struct Entry {
  const char* identifier;
  const char* label;  // null: a separator
};

constexpr Entry kEntries[] = {
    {"open", "Ouvrir Ombrix"},
    {"folder", "Ouvrir le dossier du coffre"},
    {nullptr, nullptr},
    {"quit", "Quitter"},
};

void on_item(GtkMenuItem* item, gpointer data) noexcept {
  const auto* identifier =
      static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ombrix-identifier"));
  try {
    static_cast<Tray*>(data)->activate(identifier);
  } catch (...) {
    log::error(log::kTray, "menu : exception");
  }
}

}  // namespace

Tray::Tray(TrayActions actions) : actions_(std::move(actions)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const Entry& entry : kEntries) {
    GtkWidget* item = entry.label == nullptr ? gtk_separator_menu_item_new()
                                             : gtk_menu_item_new_with_label(entry.label);
    if (entry.identifier != nullptr) {
      g_object_set_data(G_OBJECT(item), "ombrix-identifier", const_cast<char*>(entry.identifier));
      g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);

  indicator_ = app_indicator_new("com.ombrix.desktop", "com.ombrix.desktop",
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, "Ombrix");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // The middle click (the one the protocol passes on) opens the window too.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(children->data));
  g_list_free(children);
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::activate(const char* identifier) {
  if (identifier == nullptr) return;
  if (std::strcmp(identifier, "open") == 0 && actions_.open_window) actions_.open_window();
  if (std::strcmp(identifier, "folder") == 0 && actions_.open_folder) actions_.open_folder();
  if (std::strcmp(identifier, "quit") == 0 && actions_.quit) actions_.quit();
}

}  // namespace ombrix::desktop
