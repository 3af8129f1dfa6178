// The `ombrix` program with a display: it opens its window, a second launch for the same
// configuration asks the first to show its window and exits 0, and "Quitter" in the tray menu
// (clicked over D-Bus, as a panel does) ends it with status 0.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace ombrix {
namespace {

using testing::BackgroundProcess;
using testing::ombrix_executable;
using testing::run_process;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The toplevel window of class com.ombrix.desktop (GDK's hidden leader window carries the title
// too), mapped and viewable.
bool window_viewable() {
  auto tree = run_process({"/usr/bin/xwininfo", "-root", "-tree"});
  const auto at = tree.out.find("(\"com.ombrix.desktop\" \"com.ombrix.desktop\")");
  if (tree.exit_code != 0 || at == std::string::npos) return false;
  const auto line_start = tree.out.rfind('\n', at) + 1;
  const auto id_start = tree.out.find("0x", line_start);
  const std::string id = tree.out.substr(id_start, tree.out.find(' ', id_start) - id_start);
  auto info = run_process({"/usr/bin/xwininfo", "-id", id});
  return info.exit_code == 0 && info.out.find("IsViewable") != std::string::npos;
}

template <class F>
bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polling another process: nothing to wait on but its output.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(DesktopProcess, ASecondLaunchShowsTheFirstWindowAndExits) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string output = root + "/first.out";
  const std::string log = root + "/state/com.ombrix.desktop/logs/ombrix.log";
  BackgroundProcess first({ombrix_executable()}, output);
  ASSERT_TRUE(wait_until([&] { return window_viewable(); })) << read_file(output);

  auto second = run_process({ombrix_executable()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("Ombrix tourne déjà"), std::string::npos) << second.err;
  EXPECT_TRUE(wait_until([&] {
    return read_file(log).find("demande d'affichage de la fenêtre") != std::string::npos;
  })) << read_file(log);
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(window_viewable());
  EXPECT_EQ(first.terminate(), 0);
}

// Calls a D-Bus method and answers its reply (null on failure, with the reason in `why`).
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
               const char* method, GVariant* args, std::string& why) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error != nullptr) {
    why = error->message;
    g_error_free(error);
  }
  return reply;
}

// Clicks the tray menu entry with this label, through the menu the program's StatusNotifierItem
// exports (read from the item's Menu property, as a panel does).
bool click_tray_entry(int pid, const std::string& label, std::string& why) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  std::string menu;
  if (GVariant* reply =
          call(bus, name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), why)) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    menu = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(reply);
  }
  GVariant* layout =
      menu.empty() ? nullptr
                   : call(bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), why);
  int entry = -1;
  if (layout != nullptr) {
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      gint32 id = 0;
      GVariant* properties = nullptr;
      GVariant* grand = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grand);
      const gchar* text = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &text) && label == text) entry = id;
      g_variant_unref(properties);
      g_variant_unref(grand);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  bool clicked = false;
  if (entry >= 0) {
    GVariant* done =
        call(bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", entry, "clicked", g_variant_new_int32(0), 0u), why);
    clicked = done != nullptr;
    if (done != nullptr) g_variant_unref(done);
  } else if (why.empty()) {
    why = "no entry " + label + " in the menu of " + name;
  }
  g_object_unref(bus);
  return clicked;
}

TEST(DesktopProcess, QuitterEndsTheProgramWithStatusZero) {
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string output = root + "/quit.out";
  BackgroundProcess program({ombrix_executable()}, output);
  ASSERT_TRUE(wait_until([&] { return window_viewable(); })) << read_file(output);
  std::string why;
  ASSERT_TRUE(wait_until([&] { return click_tray_entry(program.pid(), "Quitter", why); })) << why;
  EXPECT_TRUE(wait_until([&] { return !program.running(); }));
  EXPECT_EQ(program.terminate(), 0) << read_file(output);
}

}  // namespace
}  // namespace ombrix
