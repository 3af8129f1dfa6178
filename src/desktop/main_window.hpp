// The window `main`: a GTK window holding the web view that shows the page, served from our own
// URI scheme out of the embedded assets (or, in a development build, from the development
// server), with the content security policy on every response. Closing it only hides it.
// Created, used and destroyed on the main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/asset_scope.hpp"

typedef struct _GSettings GSettings;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace ombrix::desktop {

// The page's background colour before its first paint (its stylesheet gives the document the
// same): what the window and the web view show while the page loads.
inline constexpr const char* kPageBackground = "#162d47";

struct WindowOptions {
  std::string start_uri;         // "ombrix://app/", or the development server's address
  bool developer_tools = false;  // the inspector (development and test builds)
  // Driven by WebKitWebDriver (`--automation`, development and test builds): the web context
  // accepts an automation session and hands it this window's view.
  bool automation = false;
};

class MainWindow {
 public:
  // `on_message`: a message posted by the page to the bridge. `open_external`: a link that leaves
  // the page (refused as a navigation; opened outside when the opener allows it).
  MainWindow(WindowOptions options, platform::AssetScope& asset_scope,
             std::function<void(std::string_view message)> on_message,
             std::function<void(const std::string& uri)> open_external);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window, un-minimises it and gives it the focus.
  void present();
  void hide();
  bool visible() const;
  bool minimized() const;
  bool maximized() const;
  bool focused() const;
  void toggle_maximize();
  std::string title() const;
  void size(int& width, int& height) const;
  void position(int& x, int& y) const;

  // Runs a script in the page (answers and events of the bridge).
  void run_script(const std::string& script);

  // Called each time the page starts loading again (its listeners are gone).
  std::function<void()> on_page_reset;

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const WindowOptions& options() const { return options_; }

  // Whether a navigation to `uri` stays inside the page.
  bool is_page_uri(std::string_view uri) const;

 private:
  WindowOptions options_;
  platform::AssetScope& asset_scope_;
  std::function<void(std::string_view)> on_message_;
  std::function<void(const std::string&)> open_external_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  unsigned long window_state_ = 0;     // GdkWindowState, kept from window-state-event
  GSettings* color_scheme_ = nullptr;  // the desktop's light/dark preference, followed

  friend struct WindowCallbacks;
};

}  // namespace ombrix::desktop
