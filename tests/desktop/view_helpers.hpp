// Helpers for the suites that run a real web view in this process: running the GLib main loop
// until a condition holds, and running a script in the view. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace ombrix::testing {

// Runs the main loop until `done` holds or `limit` passes; answers whether it holds.
bool spin_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(30));

// Runs a script in the view and answers its value as JSON text ("" on failure).
std::string eval_in_view(WebKitWebView* view, const std::string& script);

}  // namespace ombrix::testing
