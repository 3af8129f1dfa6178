/*
 * Drives the GLib main loop from the calling thread so that asynchronous WebKit work can finish
 * inside a plain test function. eval_in_view starts a script and then waits in spin_until until
 * its callback has run, and x11_window_id formats a realised toplevel's id for X11 tools.
 */
#include "desktop/view_helpers.hpp"

#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace ombrix::testing {

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick, so that an iteration returns even when nothing else happens.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The condition is checked once before any iteration, so a condition that already holds returns
  // at once without running the loop.
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    // The iteration may block; the 10 ms tick wakes it, so the deadline is still checked when
    // nothing else is pending.
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  // The tick is removed on every exit, whether the condition was met or the limit passed.
  g_source_remove(tick);
  return met;
}

std::string eval_in_view(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    bool done = false;
    std::string json;
  } outcome;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // A null value means the script failed; the JSON text then stays empty, which is the ""
        // callers see.
        if (value != nullptr) {
          gchar* json = jsc_value_to_json(value, 0);
          out->json = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  spin_until([&] { return outcome.done; });
  return outcome.json;
}

std::string x11_window_id(GtkWidget* toplevel) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  // An unrealised widget has no GdkWindow, and a non-X11 backend has no XID; both give the empty
  // string.
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx",
                static_cast<unsigned long>(gdk_x11_window_get_xid(window)));
  return text;
}

}  // namespace ombrix::testing
