// The page's own production build (ui/dist, embedded as the program embeds it) in the real
// window and web view, on a virtual screen: its bundled module script must run and mount the
// page, which then asks the shell for the session through window.__OMBRIX__. Nothing answers
// here, so the page stays on its loading card, which is what this checks.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/content_policy.hpp"
#include "desktop/desktop_shell.hpp"
#include "desktop/main_window.hpp"
#include "desktop/view_helpers.hpp"
#include "platform/headless/asset_allow_list.hpp"

namespace ombrix {
namespace {

using testing::eval_in_view;
using testing::spin_until;

TEST(RealPage, TheBundledPageMountsAndAsksTheShellForTheSession) {
  ASSERT_TRUE(desktop::start_gtk()) << "no display";
  platform::headless::AssetAllowList scope;
  std::vector<std::string> messages;
  desktop::MainWindow window(
      desktop::WindowOptions{std::string(desktop::kPageOrigin) + "/", false}, scope,
      [&](std::string_view message) { messages.emplace_back(message); }, [](const std::string&) {});
  WebKitWebView* view = window.view();
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  // The bundler's shape, which this test is about.
  EXPECT_EQ(
      eval_in_view(view, "document.querySelectorAll('script[type=module][crossorigin]').length"),
      "1");

  const bool mounted = spin_until([&] {
    return eval_in_view(view,
                        "document.getElementById('root').textContent.includes('Chargement')") ==
           "true";
  });
  ASSERT_TRUE(mounted) << "root: "
                       << eval_in_view(view, "document.getElementById('root').innerHTML")
                       << " styles: " << eval_in_view(view, "document.styleSheets.length");
  ASSERT_TRUE(spin_until([&] { return !messages.empty(); }));
  // Loading that takes long brings the card into view (a quick start never shows it).
  EXPECT_TRUE(spin_until([&] {
    return eval_in_view(view, "getComputedStyle(document.querySelector('.shell')).opacity") ==
           "\"1\"";
  })) << eval_in_view(view, "getComputedStyle(document.querySelector('.shell')).opacity");
  // Under the page, the view shows the document's own background colour.
  EXPECT_EQ(eval_in_view(view, "getComputedStyle(document.documentElement).backgroundColor"),
            "\"rgb(22, 45, 71)\"");

  // The loading card, for review with the end-to-end suite's screenshots (there the shell answers
  // at once and the card is gone before a screenshot can be taken).
  const std::filesystem::path shot =
      std::filesystem::path(OMBRIX_BINARY_DIR) / "screenshots" / "e2e" / "01-loading.png";
  std::filesystem::create_directories(shot.parent_path());
  std::filesystem::remove(shot);
  struct Snapshot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } snapshot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Snapshot*>(data);
        out->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &snapshot);
  ASSERT_TRUE(spin_until([&] { return snapshot.done; }));
  ASSERT_NE(snapshot.surface, nullptr);
  EXPECT_EQ(cairo_surface_write_to_png(snapshot.surface, shot.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(snapshot.surface);
  std::cout << "Screenshot of the loading card: " << shot.string() << std::endl;
  EXPECT_NE(messages.front().find("\"cmd\":\"get_session\""), std::string::npos)
      << messages.front();
}

}  // namespace
}  // namespace ombrix
