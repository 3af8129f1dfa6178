// Helpers for the suites that run a real web view in this process: running the GLib main loop
// until a condition holds, running a script in the view, and naming a window to X11 tools. Main
// thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace ombrix::testing {

// Runs the main loop until `done` holds or `limit` passes; answers whether it holds.
bool spin_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(30));

// Runs a script in the view and answers its value as JSON text ("" on failure).
std::string eval_in_view(WebKitWebView* view, const std::string& script);

// The X11 window id of a realised toplevel, as xprop takes it ("0x…"); empty off X11.
std::string x11_window_id(GtkWidget* toplevel);

}  // namespace ombrix::testing
