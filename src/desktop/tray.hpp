// The tray icon (a StatusNotifierItem through libayatana-appindicator) and its menu: "Ouvrir
// Ombrix", "Ouvrir le dossier du coffre", a separator, "Quitter". Created once at start-up and
// kept until exit; created, used and destroyed on the main thread only.
#pragma once

#include <functional>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace ombrix::desktop {

struct TrayActions {
  std::function<void()> open_window;
  std::function<void()> open_folder;
  std::function<void()> quit;
};

class Tray {
 public:
  explicit Tray(TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The menu's entries in order (a separator is a null label), for tests.
  GtkWidget* menu() const { return menu_; }
  AppIndicator* indicator() const { return indicator_; }

  // Runs the action of the entry with this identifier ("open", "folder", "quit"); others: nothing.
  void activate(const char* identifier);

 private:
  TrayActions actions_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace ombrix::desktop
