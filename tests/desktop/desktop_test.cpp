// The desktop shell in a real GTK window with a real WebKitGTK view, on a virtual screen, with the
// suite's own embedded page: the page's commands, failures, events and services through the
// bridge, the content security policy, close-hides, the tray (menu, left click, StatusNotifier
// registration), and a notification shown by the notification daemon (dunst).
// The page is driven by scripts the suite runs in the view (no WebDriver).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/sync_status.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/content_policy.hpp"
#include "desktop/desktop_shell.hpp"
#include "desktop/updater_services.hpp"
#include "desktop/view_helpers.hpp"
#include "platform/headless/asset_allow_list.hpp"
#include "platform/linux/desktop_services.hpp"
#include "platform/linux/glib_main_loop.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/event_hub.hpp"
#include "runtime/worker_pool.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/events.hpp"
#include "update/release_kit.hpp"
#include "update/updater.hpp"

namespace ombrix {
namespace {

using Json = nlohmann::ordered_json;

using testing::spin_until;

// A StatusNotifier watcher, as a desktop's panel provides: it records the items that register.
class NotifierWatcher {
 public:
  // Parses the watcher interface and asks the session bus for the watcher's well-known name. Both
  // steps finish later on the main loop: on_bus exports the object and on_name sets `owned_`.
  // Callers must spin the loop until owned() is true before relying on the watcher.
  NotifierWatcher() {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // `this` is the user data of both callbacks. The watcher must therefore stay at one address
    // until the destructor gives the name up; the suite allocates it with new and never moves it.
    owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                            G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, nullptr, this, nullptr);
  }
  // Gives up the bus name before freeing the interface description the constructor parsed.
  ~NotifierWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_node_info_unref(info_);
  }
  // True once on_name has run, that is once the bus granted the watcher's name. No lost-name
  // callback is given, so it is never reset.
  bool owned() const { return owned_; }
  // (sender, argument) of each registration.
  std::vector<std::pair<std::string, std::string>> items;
  // Set by on_bus to the session connection the name was requested on. The tray tests reuse it for
  // their own calls, as a panel's connection would be used.
  GDBusConnection* connection = nullptr;

 private:
  // Runs when the connection is acquired, before the name is granted. It exports the watcher
  // object at /StatusNotifierWatcher with the first and only interface of the parsed description,
  // so the object exists by the time an item can find the name.
  static void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<NotifierWatcher*>(data);
    self->connection = connection;
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                      self->info_->interfaces[0], &vtable, self, nullptr, nullptr);
  }
  static void on_name(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<NotifierWatcher*>(data)->owned_ = true;
  }
  // Records each RegisterStatusNotifierItem call as (caller's unique bus name, argument). Every
  // method gets an empty reply, whether recorded or not, so RegisterStatusNotifierHost succeeds
  // but leaves no trace.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<NotifierWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      self->items.emplace_back(sender, item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Reports a host as registered and protocol version 0. Any other property, which leaves
  // RegisteredStatusNotifierItems, is answered with an empty string list, even after items
  // registered.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  // Parsed description of the watcher interface; on_bus exports `interfaces[0]` of it.
  GDBusNodeInfo* info_;
  // Id from g_bus_own_name, kept only so the destructor can release the name.
  guint owner_;
  bool owned_ = false;
};

// One application state, window and tray for the whole suite (a web view takes seconds to start).
struct Desktop {
  // Private folder holding the suite's state database under config/.
  testing::TempDir dir;
  // GLib main loop adapter handed to the state and the dispatcher. The tests drive it through
  // spin_until, so everything queued to the main thread runs only while a test spins.
  platform::linux_impl::GlibMainLoop loop;
  // Two general workers. TheUpdaterAnswersWhileTheSyncWorkersAreBusy blocks both to show the
  // updater does not need them.
  runtime::WorkerPool workers{"test-runtime", 2};
  runtime::WorkerPool blocking{"test-blocking", 1};
  // Events emitted here reach both the page's listeners and the tray; several tests emit sync
  // statuses through it directly.
  runtime::EventHub hub;
  // A libnotify notifier, so the notification tests see what a real daemon displays.
  std::unique_ptr<platform::Notifier> notifier = platform::linux_impl::make_libnotify_notifier();
  platform::MemorySecretStore secrets;
  // Records each target instead of launching anything. Tests compare the size of opened() before
  // and after to prove a refusal reached nothing.
  testing::RecordingOpener opener;
  // The set of local files the asset scheme will serve.
  // ThePageReadsLocalFilesOnlyWhileTheyAreInScope adds one file to it.
  platform::headless::AssetAllowList scope;
  std::unique_ptr<app::AppState> state;
  commands::CommandTable table = commands::build_command_table();
  std::unique_ptr<commands::Dispatcher> dispatcher;
  std::unique_ptr<desktop::DesktopShell> shell;
  // Counted by the shell context's quit and restart callbacks instead of ending the test process,
  // so "Quitter" can be checked as `quits == 1`.
  int quits = 0;
  int restarts = 0;

  // Members are built in declaration order, so the loop, pools, hub and services exist before the
  // state that refers to them. The construction order is: database, state over it, dispatcher over
  // state and table, then the shell, which creates the window and tray. A constructor cannot
  // return a failure, so an unopenable database throws.
  Desktop() {
    auto database = state::StateDb::open(dir / "config" / "state.db");
    if (!database) throw std::runtime_error(database.error().message());
    state = std::make_unique<app::AppState>(testing::test_settings(), std::move(*database),
                                            app::AppServices{loop,
                                                             workers,
                                                             blocking,
                                                             hub,
                                                             *notifier,
                                                             secrets,
                                                             opener,
                                                             scope,
                                                             platform::FileWatcherFactory(),
                                                             {},
                                                             std::stop_token()});
    dispatcher = std::make_unique<commands::Dispatcher>(*state, table, loop, workers);
    desktop::WindowOptions options{std::string(desktop::kPageOrigin) + "/", true};
    shell = std::make_unique<desktop::DesktopShell>(
        desktop::ShellContext{*state, *dispatcher, hub, [this] { ++quits; },
                              [this] { ++restarts; }},
        options);
  }
  // Stops the dispatcher and both pools, then drops the shell explicitly. The remaining members
  // (dispatcher, table, state, services) are destroyed afterwards in reverse order of declaration.
  ~Desktop() {
    dispatcher->stop();
    workers.stop();
    blocking.stop();
    shell.reset();
  }
};

// All tests share one watcher and one Desktop made in SetUpTestSuite. Tests that change the
// updater settings or the sync root set them back for the tests after them. Window visibility is
// not restored, so each test that needs the window hidden hides it itself.
class DesktopShellTest : public ::testing::Test {
 protected:
  // The order matters. GTK starts before any widget exists. The watcher must own its name before
  // the shell is created, so the tray's registration reaches it;
  // TheTrayItemRegistersWithTheWatcher reads that record. Last, the suite waits until the view
  // stops loading and the page's own script has set `window.__test.loaded`.
  static void SetUpTestSuite() {
    ASSERT_TRUE(desktop::start_gtk()) << "no display";
    watcher_ = new NotifierWatcher();
    ASSERT_TRUE(spin_until([] { return watcher_->owned(); }));
    desktop_ = new Desktop();
    ASSERT_TRUE(spin_until([] {
      return !webkit_web_view_is_loading(desktop_->shell->window().view()) &&
             eval("window.__test && window.__test.loaded === true") == "true";
    })) << "the page did not load";
  }
  // Deletes in reverse order of creation: the desktop and its tray first, then the watcher they
  // registered with.
  static void TearDownTestSuite() {
    delete desktop_;
    delete watcher_;
  }

  // Runs a script in the page and answers its value as JSON text ("" on failure).
  static std::string eval(const std::string& script) {
    // The value comes back as JSON text, so a string arrives quoted. For example, `typeof x`
    // answers "\"undefined\"", and a number answers "1".
    return testing::eval_in_view(desktop_->shell->window().view(), script);
  }

  // Awaits a promise in the page: {"ok": bool, "value": …}.
  static Json await(const std::string& promise) {
    // A fresh global slot per call, so an answer left over from an earlier await is never mistaken
    // for this one.
    static int counter = 0;
    const std::string slot = "window.__await" + std::to_string(++counter);
    // Starting inside then() turns a synchronous throw of the expression into a rejection too. The
    // trailing `true` makes the script's own value a plain boolean rather than the promise.
    eval(slot + " = null; Promise.resolve().then(() => " + promise + ").then(v => " + slot +
         " = {ok: true, value: v === undefined ? null : v}, e => " + slot +
         " = {ok: false, value: e}); true");
    std::string text;
    // The wait's result is not checked. On a timeout the last poll is parsed, which gives a null
    // Json, and the caller's own checks fail on it.
    spin_until([&] {
      text = eval("JSON.stringify(" + slot + ")");
      // Both forms of null mean "not answered yet". Which form appears depends on how eval returns
      // the text of JSON.stringify.
      return !text.empty() && text != "\"null\"" && text != "null";
    });
    const Json outer = Json::parse(text, nullptr, false);
    // The outer layer is the JSON string that stringify produced. Parsing its content gives the
    // {ok, value} record; anything else answers a null Json.
    return outer.is_string() ? Json::parse(outer.get<std::string>(), nullptr, false) : Json();
  }

  static inline Desktop* desktop_ = nullptr;
  static inline NotifierWatcher* watcher_ = nullptr;
};

// Checks the window as it opens: title, size 1180×760, visibility, the page's URI, a text the page
// sets, and an h1 colour that only the page's stylesheet can give. It then saves a screenshot.
TEST_F(DesktopShellTest, TheWindowShowsTheEmbeddedPage) {
  desktop::MainWindow& window = desktop_->shell->window();
  EXPECT_EQ(window.title(), "Ombrix");
  int width = 0, height = 0;
  window.size(width, height);
  EXPECT_EQ(width, 1180);
  EXPECT_EQ(height, 760);
  EXPECT_TRUE(window.visible());
  EXPECT_EQ(std::string(webkit_web_view_get_uri(window.view())), "ombrix://app/");
  EXPECT_EQ(eval("document.getElementById('state').textContent"), "\"Page d’essai prête\"");
  // The stylesheet came through the scheme too.
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('h1')).color"), "\"rgb(47, 93, 80)\"")
      << eval("document.styleSheets.length") << eval("JSON.stringify(window.__test.violations)");

  // A screenshot of the window, in the build folder.
  struct Shot {
    bool done = false;
    bool saved = false;
  } shot;
  // The snapshot completes on the main loop and writes into `shot` on this stack frame. The test
  // must spin until `done` is set before it returns.
  webkit_web_view_get_snapshot(
      window.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Shot*>(data);
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (surface != nullptr) {
          // `saved` stays false when the view gives no surface or the PNG cannot be written.
          out->saved = cairo_surface_write_to_png(surface, OMBRIX_BINARY_DIR
                                                  "/desktop-window.png") == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        out->done = true;
      },
      &shot);
  ASSERT_TRUE(spin_until([&] { return shot.done; }));
  EXPECT_TRUE(shot.saved);
}

// Defined further down, beside the notification tests; here it runs xprop.
std::string run_text(const std::string& command);

// Until the page paints, the window and its view show the page's background, not white; and the
// window's class is the one the launcher entry names, so the desktop groups them.
TEST_F(DesktopShellTest, TheWindowMatchesThePageBackgroundAndTheLauncherEntry) {
  // Compares the view's background with the page background constant, both printed by GDK. The
  // first check pins the printed form; the second proves the two colours match.
  desktop::MainWindow& window = desktop_->shell->window();
  GdkRGBA view{};
  webkit_web_view_get_background_color(window.view(), &view);
  GdkRGBA page{};
  ASSERT_TRUE(gdk_rgba_parse(&page, desktop::kPageBackground));
  const auto text = [](const GdkRGBA& colour) {
    gchar* printed = gdk_rgba_to_string(&colour);
    std::string out = printed;
    g_free(printed);
    return out;
  };
  EXPECT_EQ(text(view), "rgb(22,45,71)");
  EXPECT_EQ(text(view), text(page));

  // The launcher entry as built, and the class X11 sees on the window.
  const std::string entry = testing::read_file(std::filesystem::path(OMBRIX_BINARY_DIR) / "data" /
                                               "com.ombrix.desktop.desktop");
  EXPECT_NE(entry.find("\nStartupWMClass=com.ombrix.desktop\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=com.ombrix.desktop\n"), std::string::npos) << entry;
  // An empty id means the window is not an X11 window, and xprop could not read it.
  const std::string id = testing::x11_window_id(window.widget());
  ASSERT_FALSE(id.empty()) << "the suite runs on Xvfb";
  // xprop prints the instance and the class; both must equal the launcher entry's StartupWMClass
  // for the desktop to group the window with its launcher.
  const std::string wm_class = run_text("xprop -id " + id + " WM_CLASS 2>&1");
  EXPECT_EQ(wm_class, "WM_CLASS(STRING) = \"com.ombrix.desktop\", \"com.ombrix.desktop\"\n");
}

// The bundler writes its module script and stylesheet with `crossorigin`, so the engine fetches
// them in CORS mode from our own scheme: both must arrive, and the script must run.
TEST_F(DesktopShellTest, ACrossoriginModuleScriptAndStylesheetLoadFromThePageScheme) {
  // Exactly one module script and one stylesheet carry `crossorigin`, so the checks below are
  // about those tags and no other way of loading.
  EXPECT_EQ(eval("document.querySelectorAll('script[type=module][crossorigin][src]').length"), "1");
  EXPECT_EQ(eval("document.querySelectorAll('link[rel=stylesheet][crossorigin]').length"), "1");
  EXPECT_EQ(eval("window.__test.loaded === true"), "true")
      << eval("JSON.stringify(window.__test.violations)");
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('h1')).color"), "\"rgb(47, 93, 80)\"");
  // A CORS-mode stylesheet is readable by the page; an opaque one would throw here.
  EXPECT_EQ(eval("document.styleSheets[0].cssRules.length > 0"), "true");
}

// Answers come from await as {ok, value}. Successes carry the command's JSON, failures a code and
// a message. Whole dumps are compared, so key order as the page received it matters. An unknown
// command and an argument of the wrong type are both answered "refused".
TEST_F(DesktopShellTest, CommandsAnswerAndFailuresArriveAsCodeAndMessage) {
  const Json answer = await("window.__OMBRIX__.invoke('get_sync_status')");
  EXPECT_EQ(
      answer.dump(),
      R"({"ok":true,"value":{"phase":"disabled","message":null,"lastSync":null,"detail":null,)"
      R"("failedItems":[],"code":null,"excludedFolders":[],"paused":null}})");
  // With no sync folder set, reveal_sync_root fails with code "other" and the state's own message.
  const Json failure = await("window.__OMBRIX__.invoke('reveal_sync_root', {})");
  EXPECT_EQ(
      failure.dump(),
      R"({"ok":false,"value":{"code":"other","message":"Aucun dossier local choisi.","detail":null}})");
  const Json unknown = await("window.__OMBRIX__.invoke('no_such_command')");
  EXPECT_EQ(
      unknown.dump(),
      R"({"ok":false,"value":{"code":"refused","message":"commande inconnue : no_such_command"}})");
  const Json bad_args = await("window.__OMBRIX__.invoke('set_notifications', {enabled: 'oui'})");
  EXPECT_EQ(bad_args["value"]["code"], "refused");
}

// listen answers an id that unlisten later takes back. Events emitted on the hub reach only the
// names listened to, each as {event, payload}.
TEST_F(DesktopShellTest, NativeEventsReachTheListenersUntilUnlistened) {
  eval("window.__events = []; true");
  const Json id = await("window.__OMBRIX__.listen('sync:status', (e) => window.__events.push(e))");
  ASSERT_TRUE(id["ok"].get<bool>()) << id.dump();
  desktop_->hub.emit("sync:status", Json{{"phase", "syncing"}, {"message", nullptr}});
  desktop_->hub.emit("sync:progress", Json{{"percent", 5}});  // nobody listens
  ASSERT_TRUE(spin_until([] { return eval("window.__events.length") == "1"; }));
  EXPECT_EQ(
      eval("JSON.stringify(window.__events[0])"),
      R"("{\"event\":\"sync:status\",\"payload\":{\"phase\":\"syncing\",\"message\":null}}")");
  // After unlisten, the idle status below must not reach the array, so its length stays 1.
  ASSERT_TRUE(await("window.__OMBRIX__.unlisten(" + id["value"].dump() + ")")["ok"].get<bool>());
  desktop_->hub.emit("sync:status", Json{{"phase", "idle"}});
  // An answer that comes after the event proves the event had its turn.
  await("window.__OMBRIX__.services.app.getName()");
  EXPECT_EQ(eval("window.__events.length"), "1");
}

// The page's updater services against a release server on loopback: the check's offer, the
// install's progress events in order, and a refused archive as {code, message}.
TEST_F(DesktopShellTest, TheUpdaterServicesOfferInstallAndReportProgress) {
  namespace fs = std::filesystem;
  // Sets up a release server on loopback, two key pairs, and a layout whose only installed
  // version, 1.0.0, is current. The release is then published twice: signed with the wrong key,
  // then with the right one.
  testing::TempDir dir;
  testing::ReleaseServer server;
  const auto key = testing::make_key_pair(dir.path(), "release");
  const auto other_key = testing::make_key_pair(dir.path(), "other");
  update::UpdaterSettings settings;
  settings.endpoint = server.url("/latest.json");
  settings.public_key = key.setting;
  settings.target = "linux-x86_64";
  settings.current_version = "1.0.0";
  settings.layout.root = dir / "data" / "com.ombrix.desktop";
  settings.layout.launcher = dir / "bin" / "ombrix";
  settings.layout.desktop_entry = dir / "applications" / "com.ombrix.desktop.desktop";
  settings.executable = settings.layout.versions() / "1.0.0" / "bin" / "ombrix";
  testing::write_file(settings.executable, "program 1.0.0");
  ASSERT_TRUE(update::switch_current(settings.layout, "1.0.0"));
  // The shell's updater services now use these settings; the last line of the test puts the
  // build's own settings back.
  desktop_->shell->use_updater_settings(settings);

  testing::write_file(dir / "tree" / "bin" / "ombrix", "program 2.0.0");
  const fs::path archive = dir / "ombrix-2.0.0-linux-x86_64.tar.gz";
  testing::make_tar_gz(dir / "tree", archive);
  // Signs the same archive as version 2.0.0 with `signer`, serves it, and serves a manifest naming
  // it for linux-x86_64 with the base64 signature. A second call replaces both files on the
  // server.
  const auto publish = [&](const testing::KeyPair& signer) {
    const std::string signature = testing::sign_release(signer, archive, "2.0.0");
    server.put("/a.tar.gz", testing::read_file(archive));
    server.put(
        "/latest.json",
        Json{{"version", "2.0.0"},
             {"notes", "Corrections"},
             {"pub_date", "2026-12-01T10:00:00Z"},
             {"platforms",
              {{"linux-x86_64",
                {{"url", server.url("/a.tar.gz")}, {"signature", testing::base64(signature)}}}}}}
            .dump());
  };

  // The check offers 2.0.0 although the wrong key signed it. The install refuses, with a message
  // containing "autre clé", and 1.0.0 stays current.
  publish(other_key);
  const Json offer = await("window.__OMBRIX__.services.updater.check()");
  ASSERT_TRUE(offer["ok"].get<bool>()) << offer.dump();
  EXPECT_EQ(offer["value"], (Json{{"version", "2.0.0"},
                                  {"currentVersion", "1.0.0"},
                                  {"notes", "Corrections"},
                                  {"pubDate", "2026-12-01T10:00:00Z"}}));
  // Counted before either install, so the check at the end proves that the refused call's listener
  // and the successful call's listener were both removed once they answered.
  const std::size_t listeners = desktop_->shell->bridge().listener_count();
  const Json refused = await("window.__OMBRIX__.services.updater.downloadAndInstall(() => {})");
  ASSERT_FALSE(refused["ok"].get<bool>()) << refused.dump();
  EXPECT_EQ(refused["value"]["code"], "other");
  EXPECT_NE(refused["value"]["message"].get<std::string>().find("autre clé"), std::string::npos);
  EXPECT_EQ(update::current_version_name(settings.layout), "1.0.0");

  // The install takes the offer of the last check: check again for the well-signed release.
  publish(key);
  ASSERT_TRUE(await("window.__OMBRIX__.services.updater.check()")["ok"].get<bool>());
  eval("window.__updates = []; true");
  const Json installed = await(
      "window.__OMBRIX__.services.updater.downloadAndInstall((e) => window.__updates.push(e))");
  ASSERT_TRUE(installed["ok"].get<bool>()) << installed.dump();
  EXPECT_EQ(update::current_version_name(settings.layout), "2.0.0");
  // Expected progress: Started with the archive's size, one or more Progress events whose chunk
  // lengths add up to that size, then Finished. At least three events means at least one Progress.
  const Json events =
      Json::parse(Json::parse(eval("JSON.stringify(window.__updates)")).get<std::string>());
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", fs::file_size(archive)}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}, {"data", Json::object()}}));
  std::uint64_t received = 0;
  // Only the events between the first and the last are Progress events; with three events that is
  // index 1 alone.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, fs::file_size(archive));
  // The call's own listener is gone once it has answered.
  EXPECT_EQ(desktop_->shell->bridge().listener_count(), listeners);
  // Puts the build's own updater settings back for the tests sharing the shell.
  desktop_->shell->use_updater_settings(update::build_settings());
}

// A build without an update address or key says so to the page at once (with a release server
// that would answer, a request would have ended otherwise).
TEST_F(DesktopShellTest, AnUpdaterWithoutAddressOrKeyAnswersThatUpdatesAreOff) {
  testing::TempDir dir;
  testing::ReleaseServer server;
  server.put("/latest.json", "{}");
  const std::string key = testing::make_key_pair(dir.path(), "release").setting;
  struct Case {
    const char* what;
    std::string endpoint;
    std::string public_key;
  };
  // Each case leaves out the key, the address, or both; updates_enabled must say no before the
  // page is even asked.
  const Case cases[] = {
      {"no key", server.url("/latest.json"), ""}, {"no address", "", key}, {"neither", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    update::UpdaterSettings settings = update::build_settings();
    settings.endpoint = c.endpoint;
    settings.public_key = c.public_key;
    EXPECT_FALSE(desktop::updates_enabled(settings));
    desktop_->shell->use_updater_settings(settings);
    const Json answer = await("window.__OMBRIX__.services.updater.check()");
    EXPECT_EQ(answer.dump(),
              R"({"ok":false,"value":{"code":"updates_disabled","message":"Mises à jour )"
              R"(automatiques désactivées dans cette version"}})");
  }
  // Puts the build's own updater settings back.
  desktop_->shell->use_updater_settings(update::build_settings());
}

// A check answers while every sync worker is busy (a long pass, a slow drive): the updater has
// a thread of its own.
TEST_F(DesktopShellTest, TheUpdaterAnswersWhileTheSyncWorkersAreBusy) {
  testing::TempDir dir;
  testing::ReleaseServer server;
  update::UpdaterSettings settings;
  settings.endpoint = server.url("/latest.json");
  settings.public_key = testing::make_key_pair(dir.path(), "release").setting;
  settings.target = "linux-x86_64";
  settings.current_version = "1.0.0";
  settings.layout.root = dir / "data" / "com.ombrix.desktop";
  settings.executable = dir / "elsewhere" / "ombrix";
  // The manifest names the version already installed, so a check that completes answers null:
  // there is nothing to offer.
  server.put(
      "/latest.json",
      Json{{"version", "1.0.0"},
           {"platforms", {{"linux-x86_64", {{"url", server.url("/a")}, {"signature", "s"}}}}}}
          .dump());
  desktop_->shell->use_updater_settings(settings);

  // The two tasks below block on `released` until the promise is set.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Sets the promise when the test leaves this scope, also when an ASSERT returns early. Otherwise
  // both tasks would keep the shared pool occupied for every later test.
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_at_end{release};
  std::atomic<int> busy = 0;
  for (int i = 0; i < 2; ++i) {
    // Each task holds its own copy of the shared future, increments `busy` and then waits.
    ASSERT_TRUE(desktop_->workers.submit([released, &busy] {
      ++busy;
      released.wait();
    }));
  }
  // Once both tasks run, the two-thread pool has no free worker, so the check below can only
  // complete on a thread of its own.
  ASSERT_TRUE(spin_until([&] { return busy.load() == 2; }));
  const Json checked = await("window.__OMBRIX__.services.updater.check()");
  ASSERT_TRUE(checked["ok"].get<bool>()) << checked.dump();
  EXPECT_EQ(checked["value"], Json(nullptr));
  desktop_->shell->use_updater_settings(update::build_settings());
}

TEST_F(DesktopShellTest, ServicesOutsideTheAllowListAreRefusedAndLogged) {
  // Collects the log lines written while it lives; the refusal must be logged exactly once.
  testing::LogCapture logs;
  const Json refused = await("window.__OMBRIX__.invoke('fs:readFile', {path: '/etc/passwd'})");
  EXPECT_EQ(
      refused.dump(),
      R"({"ok":false,"value":{"code":"refused","message":"service non autorisé : fs:readFile"}})");
  EXPECT_EQ(logs.matching("service refusé à la page : fs:readFile").size(), 1u);

  // A file URL is refused by the opener, while an https link reaches the recording opener
  // unchanged.
  const Json outside = await("window.__OMBRIX__.services.opener.open('file:///etc/passwd')");
  EXPECT_EQ(outside["value"]["code"], "refused");
  const Json web = await("window.__OMBRIX__.services.opener.open('https://example.org/aide')");
  EXPECT_TRUE(web["ok"].get<bool>()) << web.dump();
  ASSERT_FALSE(desktop_->opener.opened().empty());
  EXPECT_EQ(desktop_->opener.opened().back(), "https://example.org/aide");

  // The app and path services answer the program's version, its identifier and GLib's home folder.
  EXPECT_EQ(await("window.__OMBRIX__.services.app.getVersion()")["value"], "0.2.0");
  EXPECT_EQ(await("window.__OMBRIX__.services.app.getIdentifier()")["value"], "com.ombrix.desktop");
  EXPECT_EQ(await("window.__OMBRIX__.services.path.homeDir()")["value"], g_get_home_dir());
}

// Each named command is answered "refused" with a message naming it and is logged once. The state
// still having no connection proves connect_with_token never ran. Two of the page's own commands,
// get_session and list_held_deletions, still answer.
TEST_F(DesktopShellTest, ThePageReachesOnlyItsOwnCommands) {
  // Commands of the command line and of the drive browser: refused to the page, logged, none run.
  // (list_dir is the page's since the settings panel reads the zone's folders with it.)
  const char* refused[] = {"connect_with_token", "set_hosts",    "open_file",   "download_file",
                           "list_spaces",        "delete_entry", "switch_space"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    testing::LogCapture logs;
    const Json answer = await(std::string("window.__OMBRIX__.invoke('") + name + "', {})");
    EXPECT_EQ(
        answer.dump(),
        Json({{"ok", false},
              {"value",
               {{"code", "refused"},
                {"message", std::string("commande non autorisée depuis la fenêtre : ") + name}}}})
            .dump());
    EXPECT_EQ(logs.matching(std::string("commande refusée à la page : ") + name).size(), 1u);
  }
  // The token stays unknown: connect_with_token never ran.
  EXPECT_EQ(desktop_->state->connection(), nullptr);
  // The page's own commands are answered.
  EXPECT_TRUE(await("window.__OMBRIX__.invoke('get_session', {})")["ok"].get<bool>());
  EXPECT_TRUE(await("window.__OMBRIX__.invoke('list_held_deletions', {})")["ok"].get<bool>());
}

TEST_F(DesktopShellTest, ThePageOpensOnlyTheSyncFolderAndNoOtherLocalPath) {
  testing::TempDir dir;
  const std::filesystem::path root = dir / "Coffre";
  std::filesystem::create_directories(root);
  testing::write_file(dir / "outil.jar", "PK");
  std::filesystem::create_symlink(dir / "outil.jar", root / "outil.jar");
  const auto before = desktop_->opener.opened().size();
  // Sets the sync root to a new folder through the shared state; the end of the test clears it
  // again.
  ASSERT_TRUE(desktop_->state->with_settings([&](config::Settings& settings) -> Status {
    settings.sync_root = root.string();
    return ok();
  }));
  // A file outside the folder, a link inside it that leads to that file, and /etc/passwd are each
  // refused. The opener's unchanged count shows none of them reached it.
  for (const std::string& target :
       {(dir / "outil.jar").string(), (root / "outil.jar").string(), std::string("/etc/passwd")}) {
    SCOPED_TRACE(target);
    const Json refused =
        await("window.__OMBRIX__.services.opener.open(" + Json(target).dump() + ")");
    EXPECT_EQ(refused["value"]["code"], "refused") << refused.dump();
  }
  EXPECT_EQ(desktop_->opener.opened().size(), before);
  // The sync folder itself opens, and it is the only target added to the opener.
  const Json shown =
      await("window.__OMBRIX__.services.opener.open(" + Json(root.string()).dump() + ")");
  EXPECT_TRUE(shown["ok"].get<bool>()) << shown.dump();
  ASSERT_EQ(desktop_->opener.opened().size(), before + 1);
  EXPECT_EQ(desktop_->opener.opened().back(), root.string());
  EXPECT_TRUE(desktop_->state->with_settings([&](config::Settings& settings) -> Status {
    settings.sync_root.reset();
    return ok();
  }));
}

TEST_F(DesktopShellTest, TheContentPolicyBlocksInlineScriptsAndUnlistedOrigins) {
  // `window.__inlineRan` staying undefined shows that no inline script set it.
  EXPECT_EQ(eval("typeof window.__inlineRan"), "\"undefined\"");
  // An inline script added now is blocked too, and reported.
  eval(
      "const s = document.createElement('script'); s.textContent = 'window.__late = 1;';"
      "document.head.appendChild(s); true");
  // The fetch is awaited before the violations are read, which also gives the script appended
  // above its turn to be blocked and reported.
  const Json fetched =
      await("fetch('https://unlisted.example/x').then(() => 'passed', () => 'blocked')");
  EXPECT_EQ(fetched["value"], "blocked");
  const std::string violations = eval("JSON.stringify(window.__test.violations)");
  EXPECT_EQ(eval("typeof window.__late"), "\"undefined\"");
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("connect-src https://unlisted.example"), std::string::npos)
      << violations;
}

TEST_F(DesktopShellTest, LeavingThePageIsRefusedAndItsLinksOpenOutside) {
  const auto opened_before = desktop_->opener.opened().size();
  // A script moving the page elsewhere: refused, nothing opened.
  eval("location.href = 'https://example.org/ailleurs'; true");
  await("window.__OMBRIX__.services.app.getName()");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(desktop_->shell->window().view())),
            "ombrix://app/");
  EXPECT_EQ(desktop_->opener.opened().size(), opened_before);
  // A link: refused in the view, opened in the browser; a link the opener does not take: neither.
  eval(
      "for (const href of ['https://example.org/lien', 'ftp://example.org/x']) {"
      "  const a = document.createElement('a'); a.href = href; document.body.appendChild(a);"
      "  a.click(); } true");
  // Of the two links, only the https one reaches the opener; the ftp one is refused by the opener
  // as well.
  ASSERT_TRUE(spin_until([&] { return desktop_->opener.opened().size() == opened_before + 1; }));
  EXPECT_EQ(desktop_->opener.opened().back(), "https://example.org/lien");
  // A further round trip makes sure the ftp link did not arrive late.
  await("window.__OMBRIX__.services.app.getName()");
  EXPECT_EQ(desktop_->opener.opened().size(), opened_before + 1);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(desktop_->shell->window().view())),
            "ombrix://app/");
}

TEST_F(DesktopShellTest, ThePageReadsLocalFilesOnlyWhileTheyAreInScope) {
  const auto preview = desktop_->dir / "apercu.txt";
  { std::ofstream(preview) << "contenu de l'aperçu"; }
  const std::string fetch = "fetch('ombrix-asset://" + preview.string() +
                            "').then(r => r.ok ? r.text() : 'status ' + r.status)";
  // Before the file is allowed, the fetch must not yield its contents, whether it rejects or
  // answers an error status.
  const Json before = await(fetch);
  EXPECT_FALSE(before["ok"].get<bool>() && before["value"] == "contenu de l'aperçu")
      << before.dump();
  ASSERT_TRUE(desktop_->scope.allow(preview));
  const Json after = await(fetch);
  EXPECT_EQ(after.dump(), R"({"ok":true,"value":"contenu de l'aperçu"})");
  // A way around the scope through the path is closed too.
  const Json around =
      await("fetch('ombrix-asset://" + preview.parent_path().string() + "/./../" +
            preview.parent_path().filename().string() + "/other.txt').then(r => r.text())");
  EXPECT_FALSE(around["ok"].get<bool>()) << around.dump();
}

// The file chooser the folder dialog opened, if any.
GtkWidget* open_chooser() {
  // g_list_free frees only the list; the windows in it are not referenced by it. When several
  // choosers are visible, the last one found wins.
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  }
  g_list_free(windows);
  return found;
}

// Accepting answers the chooser's current folder, which is home. Cancelling answers null. Both
// come back as ok: a cancel is not a failure.
TEST_F(DesktopShellTest, TheFolderDialogChoosesFoldersFromHome) {
  struct Case {
    const char* name;
    gint response;
    bool chosen;
  };
  const Case cases[] = {{"chosen", GTK_RESPONSE_ACCEPT, true},
                        {"cancelled", GTK_RESPONSE_CANCEL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The promise's outcome is stored in `window.__chosen` instead of being awaited, because the
    // test must answer the dialog while the promise is still pending.
    eval(
        "window.__chosen = undefined; window.__OMBRIX__.services.dialog"
        ".openFolder({title: 'Choisissez le dossier du coffre'})"
        ".then(v => window.__chosen = {ok: true, value: v}, e => window.__chosen = {ok: false, "
        "value: e}); true");
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = open_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choisissez le dossier du coffre");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // GTK settles the chooser's folder a moment after showing it (slower when dconf is only
    // starting on the test's bus): wait for it before reading it or answering the dialog.
    gchar* current = nullptr;
    // Each poll frees the previous answer before asking again; g_free accepts null.
    EXPECT_TRUE(spin_until([&] {
      g_free(current);
      current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      return current != nullptr;
    }));
    EXPECT_STREQ(current, g_get_home_dir());
    g_free(current);
    gtk_dialog_response(GTK_DIALOG(chooser), c.response);
    std::string chosen;
    // undefined becomes null, so "\"null\"" means the page has not been answered yet.
    ASSERT_TRUE(spin_until([&] {
      chosen = eval("JSON.stringify(window.__chosen === undefined ? null : window.__chosen)");
      return chosen != "\"null\"";
    }));
    // The outer parse gives the stringified text; the inner parse gives the {ok, value} record.
    const Json answer = Json::parse(Json::parse(chosen).get<std::string>());
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    if (c.chosen)
      EXPECT_EQ(answer["value"], g_get_home_dir());
    else
      EXPECT_TRUE(answer["value"].is_null()) << answer.dump();
  }
}

// Calls a method of this very process's tray over the session bus, as a panel does: the call is
// made asynchronously and the main loop serves it meanwhile. Answers the reply (null on failure).
GVariant* call_tray(const desktop::Tray& tray, GDBusConnection* bus, const char* path,
                    const char* interface, const char* method, GVariant* args) {
  // Until the tray has a bus name there is nothing to call, and the answer is null.
  const std::string& name = tray.bus_name();
  if (name.empty() || bus == nullptr) return nullptr;
  struct Call {
    GVariant* reply = nullptr;
    bool answered = false;
  } call;
  // The tray is served by this process's own main loop. A blocking call would stop that loop and
  // never be answered, so the call is made asynchronously and the loop spins until the callback
  // runs.
  g_dbus_connection_call(
      bus, name.c_str(), path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Call*>(data);
        out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        out->answered = true;
      },
      &call);
  // On a timeout, `reply` is still null and the caller sees a failure.
  spin_until([&] { return call.answered; });
  return call.reply;
}

// The tray menu as a panel reads it: each entry's dbusmenu id and label ("—" for a separator).
std::vector<std::pair<int, std::string>> tray_menu(const desktop::Tray& tray,
                                                   GDBusConnection* bus) {
  std::vector<std::pair<int, std::string>> entries;
  // GetLayout from the root item (0), at unlimited depth (-1), with no property filter. Child 1 of
  // the reply is the root item, and child 2 of that is its array of boxed children, each an (id,
  // properties, children) triple.
  GVariant* layout =
      call_tray(tray, bus, desktop::Tray::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (layout == nullptr) return entries;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grand = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grand);
    const gchar* text = nullptr;
    const gchar* type = nullptr;
    // A separator is recorded as "—". Items that are neither a separator nor labelled are skipped,
    // so indices into the answer follow only the recorded entries.
    if (g_variant_lookup(properties, "type", "&s", &type) && g_strcmp0(type, "separator") == 0)
      entries.emplace_back(id, "—");
    else if (g_variant_lookup(properties, "label", "&s", &text))
      entries.emplace_back(id, text);
    g_variant_unref(properties);
    g_variant_unref(grand);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return entries;
}

// Sends the "clicked" event with int32 0 as data and timestamp 0; true when the tray replied.
bool click_tray_entry(const desktop::Tray& tray, GDBusConnection* bus, int id) {
  GVariant* done = call_tray(tray, bus, desktop::Tray::kMenuPath, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (done == nullptr) return false;
  g_variant_unref(done);
  return true;
}

// Closes the window as the user would; the shell hides it rather than destroying it. A failed
// ASSERT in this helper returns only from the helper, and the calling test goes on.
void hide_window(desktop::MainWindow& window) {
  gtk_window_close(GTK_WINDOW(window.widget()));
  ASSERT_TRUE(spin_until([&] { return !window.visible(); }));
}

TEST_F(DesktopShellTest, ClosingHidesAndTheTrayMenuShowsTheSamePage) {
  const desktop::Tray& tray = desktop_->shell->tray();
  GDBusConnection* bus = watcher_->connection;
  desktop::MainWindow& window = desktop_->shell->window();
  ASSERT_TRUE(spin_until([] { return !desktop_->shell->tray().bus_name().empty(); }));
  // A value typed before hiding must still be there after showing, which proves the same page was
  // shown again and not reloaded.
  eval("document.getElementById('memo').value = 'gardé'; true");
  hide_window(window);

  // The menu a panel shows: four entries and a separator, in order.
  const auto menu = tray_menu(tray, bus);
  std::vector<std::string> labels;
  for (const auto& entry : menu) labels.push_back(entry.second);
  ASSERT_EQ(labels, (std::vector<std::string>{"Ouvrir Ombrix", "Ouvrir le dossier du coffre",
                                              "Suspendre la synchronisation", "—", "Quitter"}));

  // The entries are reached by their index in the menu order checked above: 0 opens, 1 opens the
  // folder, 4 quits.
  ASSERT_TRUE(click_tray_entry(tray, bus, menu[0].first));  // "Ouvrir Ombrix"
  ASSERT_TRUE(spin_until([&] { return window.visible(); }));
  EXPECT_EQ(eval("document.getElementById('memo').value"), "\"gardé\"");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(window.view())), "ombrix://app/");

  testing::LogCapture logs;
  ASSERT_TRUE(
      click_tray_entry(tray, bus, menu[1].first));  // no folder chosen: a warning, nothing else
  ASSERT_TRUE(spin_until([&] {
    return !logs.matching("dossier local non ouvert : Aucun dossier local choisi.").empty();
  }));

  // Quitting calls the shell context's quit callback, which only counts.
  ASSERT_TRUE(click_tray_entry(tray, bus, menu[4].first));  // "Quitter"
  EXPECT_TRUE(spin_until([] { return desktop_->quits == 1; }));
}

// While the drive refuses the token, the menu offers "Reconnecter" first: choosing it shows the
// window and asks the page to pair again. The entry goes once the status is no longer a refusal.
TEST_F(DesktopShellTest, TheTrayOffersReconnectWhileTheTokenIsRefused) {
  const desktop::Tray& tray = desktop_->shell->tray();
  GDBusConnection* bus = watcher_->connection;
  desktop::MainWindow& window = desktop_->shell->window();
  ASSERT_TRUE(spin_until([] { return !desktop_->shell->tray().bus_name().empty(); }));
  // Reads the menu afresh at each call, so each check sees the labels the tray serves at that
  // moment.
  const auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& entry : tray_menu(tray, bus)) out.push_back(entry.second);
    return out;
  };
  ASSERT_EQ(labels().front(), "Ouvrir Ombrix");
  hide_window(window);

  // A status with code "unauthorized" puts "Reconnecter" first in the menu. Clicking it shows the
  // hidden window.
  desktop_->hub.emit(sync::kStatusEvent,
                     nlohmann::ordered_json{{"phase", "error"},
                                            {"message", "Identifiants refusés."},
                                            {"lastSync", nullptr},
                                            {"code", "unauthorized"}});
  ASSERT_TRUE(spin_until([&] { return labels().front() == "Reconnecter"; }));
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"Reconnecter", "Ouvrir Ombrix", "Ouvrir le dossier du coffre",
                                      "Suspendre la synchronisation", "—", "Quitter"}));
  ASSERT_TRUE(click_tray_entry(tray, bus, tray_menu(tray, bus).front().first));
  EXPECT_TRUE(spin_until([&] { return window.visible(); }));

  // A status with no code removes the entry again.
  desktop_->hub.emit(
      sync::kStatusEvent,
      nlohmann::ordered_json{
          {"phase", "idle"}, {"message", "À jour"}, {"lastSync", 5}, {"code", nullptr}});
  EXPECT_TRUE(spin_until([&] { return labels().front() == "Ouvrir Ombrix"; }));
}

// Pointer events on the icon itself: the primary (left) click shows the window; the others leave
// it hidden (the secondary click opens the menu on the panel's side).
TEST_F(DesktopShellTest, ALeftClickOnTheIconShowsTheWindowAndNothingElseDoes) {
  const desktop::Tray& tray = desktop_->shell->tray();
  GDBusConnection* bus = watcher_->connection;
  desktop::MainWindow& window = desktop_->shell->window();
  ASSERT_TRUE(spin_until([] { return !desktop_->shell->tray().bus_name().empty(); }));
  struct Case {
    const char* method;
    GVariant* (*args)();
    bool shows;
  };
  const Case cases[] = {
      {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 10); }, false},
      {"ContextMenu", [] { return g_variant_new("(ii)", 10, 10); }, false},
      {"Scroll", [] { return g_variant_new("(is)", 1, "vertical"); }, false},
      {"Activate", [] { return g_variant_new("(ii)", 10, 10); }, true},
  };
  // Each case first hides the window, so only a method that shows it can make it visible. Scroll
  // takes a delta and an orientation; the others take a position.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    hide_window(window);
    GVariant* reply = call_tray(tray, bus, desktop::Tray::kItemPath, "org.kde.StatusNotifierItem",
                                c.method, c.args());
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    if (c.shows) {
      EXPECT_TRUE(spin_until([&] { return window.visible(); }));
    } else {
      // Give a wrongly shown window the time to map, then check it did not.
      spin_until([&] { return window.visible(); }, std::chrono::seconds(1));
      EXPECT_FALSE(window.visible());
    }
  }
}

TEST_F(DesktopShellTest, TheTrayItemRegistersWithTheWatcher) {
  const desktop::Tray& tray = desktop_->shell->tray();
  GDBusConnection* bus = watcher_->connection;
  // The first recorded registration must name the tray's own bus name.
  ASSERT_TRUE(spin_until([] { return !watcher_->items.empty(); }));
  const auto& [sender, item] = watcher_->items.front();
  EXPECT_EQ(item, desktop_->shell->tray().bus_name());
  const std::pair<const char*, std::string> properties[] = {{"Title", "Ombrix"},
                                                            {"Id", "com.ombrix.desktop"},
                                                            {"IconName", "com.ombrix.desktop"},
                                                            {"Status", "Active"},
                                                            {"Menu", desktop::Tray::kMenuPath}};
  for (const auto& [property, expected] : properties) {
    SCOPED_TRACE(property);
    GVariant* reply =
        call_tray(tray, bus, desktop::Tray::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    ASSERT_NE(reply, nullptr);
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    // Menu is an object path, which g_variant_get_string reads as well as a string.
    EXPECT_EQ(std::string(g_variant_get_string(boxed, nullptr)), expected);
    g_variant_unref(boxed);
    g_variant_unref(reply);
  }
  // A left click must reach us as Activate, not open a menu.
  GVariant* reply =
      call_tray(tray, bus, desktop::Tray::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ItemIsMenu"));
  ASSERT_NE(reply, nullptr);
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  EXPECT_FALSE(g_variant_get_boolean(boxed));
  g_variant_unref(boxed);
  g_variant_unref(reply);
}

// The tray's tooltip follows the sync status: the panel is told, and reads the badge's words and
// an overlay icon for a pass under way or a failure.
TEST_F(DesktopShellTest, TheTrayTooltipAndOverlayFollowTheSyncStatus) {
  const desktop::Tray& tray = desktop_->shell->tray();
  GDBusConnection* bus = watcher_->connection;
  ASSERT_TRUE(spin_until([] { return !desktop_->shell->tray().bus_name().empty(); }));
  // The item's NewToolTip signals, as a panel listens for them.
  int tooltip_signals = 0;
  // Counts NewToolTip signals from the tray's name. Each case waits for a new one before reading
  // the properties, so the reads follow the status just emitted.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, tray.bus_name().c_str(), "org.kde.StatusNotifierItem", "NewToolTip",
      desktop::Tray::kItemPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) { ++*static_cast<int*>(data); },
      &tooltip_signals, nullptr);
  const auto read = [&](const char* property) -> GVariant* {
    GVariant* reply =
        call_tray(tray, bus, desktop::Tray::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (reply == nullptr) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  };
  // A phase the tray does not know falls back to "En attente", like "disabled"; "syncing" comes
  // twice to show the overlay returns after being cleared.
  struct Case {
    const char* phase;
    const char* text;
    const char* overlay;
  };
  const Case cases[] = {
      {"syncing", "Synchronisation…", "emblem-synchronizing"},
      {"idle", "À jour", ""},
      {"error", "Synchronisation interrompue", "dialog-warning"},
      {"disabled", "En attente", ""},
      {"syncing", "Synchronisation…", "emblem-synchronizing"},
      {"something new", "En attente", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const int before = tooltip_signals;
    desktop_->hub.emit("sync:status", Json{{"phase", c.phase}, {"message", nullptr}});
    ASSERT_TRUE(spin_until([&] { return tooltip_signals > before; }));
    GVariant* tooltip = read("ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const gchar* icon = nullptr;
    const gchar* title = nullptr;
    const gchar* text = nullptr;
    // The tooltip is (icon name, pixmaps, title, text); the pixmaps are skipped by passing null.
    g_variant_get(tooltip, "(&s@a(iiay)&s&s)", &icon, nullptr, &title, &text);
    EXPECT_STREQ(icon, "com.ombrix.desktop");
    EXPECT_STREQ(title, "Ombrix");
    EXPECT_STREQ(text, c.text);
    g_variant_unref(tooltip);
    GVariant* overlay = read("OverlayIconName");
    ASSERT_NE(overlay, nullptr);
    EXPECT_STREQ(g_variant_get_string(overlay, nullptr), c.overlay);
    g_variant_unref(overlay);
  }
  // The callback writes to `tooltip_signals` on this stack frame, so the subscription must end
  // before the test returns.
  g_dbus_connection_signal_unsubscribe(bus, subscription);
}

// "Suspendre la synchronisation" pauses until resumed: the entry becomes "Reprendre la
// synchronisation" and the tooltip says "En pause"; choosing it resumes.
TEST_F(DesktopShellTest, TheTrayPausesAndResumesSyncing) {
  const desktop::Tray& tray = desktop_->shell->tray();
  GDBusConnection* bus = watcher_->connection;
  app::AppState& state = *desktop_->state;
  ASSERT_TRUE(spin_until([] { return !desktop_->shell->tray().bus_name().empty(); }));
  // Answers the dbusmenu id of the entry with this label, or -1 when the menu has none.
  const auto entry = [&](const std::string& label) {
    for (const auto& item : tray_menu(tray, bus))
      if (item.second == label) return item.first;
    return -1;
  };
  const auto tooltip_text = [&] {
    GVariant* reply =
        call_tray(tray, bus, desktop::Tray::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    if (reply == nullptr) return std::string();
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const gchar* text = nullptr;
    g_variant_get(boxed, "(&s@a(iiay)&s&s)", nullptr, nullptr, nullptr, &text);
    std::string out = text;
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
  };
  const int pause = entry("Suspendre la synchronisation");
  ASSERT_GE(pause, 0);
  ASSERT_TRUE(click_tray_entry(tray, bus, pause));
  ASSERT_TRUE(spin_until([&] { return entry("Reprendre la synchronisation") >= 0; }));
  EXPECT_EQ(entry("Suspendre la synchronisation"), -1);
  EXPECT_EQ(tooltip_text(), "En pause");
  ASSERT_TRUE(state.pause().has_value());
  // A user pause with no end time: it lasts until resumed.
  EXPECT_EQ(*state.pause(), (app::Pause{std::nullopt, app::PauseReason::User}));

  ASSERT_TRUE(click_tray_entry(tray, bus, entry("Reprendre la synchronisation")));
  ASSERT_TRUE(spin_until([&] { return entry("Suspendre la synchronisation") >= 0; }));
  EXPECT_EQ(state.pause(), std::nullopt);
  EXPECT_NE(tooltip_text(), "En pause");
}

// Runs a shell command through popen and answers all it wrote to standard output, read 4096 bytes
// at a time. Standard error is kept or dropped by each command's own redirection. The exit status
// is ignored, and a failed popen answers "".
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST_F(DesktopShellTest, ASyncNotificationReachesTheNotificationDaemon) {
  app::AppState& state = *desktop_->state;
  app::AlertState alert;
  // A pass failing with an unauthorized error yields the notifications to show; they are sent
  // through the shared notifier with notifications enabled.
  auto notifications = app::after_pass(alert, AppError::unauthorized(), 1000);
  ASSERT_FALSE(notifications.empty());
  app::show_notifications(state.services().notifier, true, notifications);
  // Shown notifications move to dunst's history once closed.
  Json history;
  ASSERT_TRUE(spin_until([&] {
    // Closing every displayed notification on each turn moves any that arrived since into the
    // history. Polling stops once the history holds an entry, and the first one is compared.
    run_text("dunstctl close-all 2>/dev/null");
    history = Json::parse(run_text("dunstctl history 2>/dev/null"), nullptr, false);
    return history.is_object() && !history["data"].empty() && !history["data"][0].empty();
  }));
  const Json& shown = history["data"][0][0];
  EXPECT_EQ(shown["summary"]["data"], notifications.front().title);
  EXPECT_EQ(shown["body"]["data"], notifications.front().body);
}

// A click on a notification (the daemon's default action) opens the window, hidden or not.
TEST_F(DesktopShellTest, ClickingANotificationOpensTheWindow) {
  desktop::MainWindow& window = desktop_->shell->window();
  // Closing everything first makes "1" in the displayed count mean this notification alone.
  run_text("dunstctl close-all 2>/dev/null");
  hide_window(window);
  desktop_->state->services().notifier.notify("Ombrix", "Ouvrez Ombrix pour voir.");
  ASSERT_TRUE(spin_until([] { return run_text("dunstctl count displayed 2>/dev/null") == "1\n"; }))
      << run_text("dunstctl count displayed 2>&1");
  EXPECT_FALSE(window.visible());
  // Asks the daemon for the default action of the displayed notification, as a click would; the
  // window must then show.
  run_text("dunstctl action 0 2>&1");
  EXPECT_TRUE(spin_until([&] { return window.visible(); }));
  run_text("dunstctl close-all 2>/dev/null");
}

// The icon of notifications: by name once installed in a theme, else the file of a build tree
// or of a user installation, else the name all the same.
TEST(NotificationIcon, ByNameWhenInstalledElseTheFileBesideTheProgram) {
  namespace fs = std::filesystem;
  // notification_icon gets two data folders, an empty one and `system`, plus the program's path.
  // The themed name wins once `system` holds the icon. Otherwise it answers the build tree's PNG
  // or the user installation's SVG found beside the program, and falls back to the name.
  testing::TempDir dir;
  const fs::path system = dir / "usr" / "share";
  const fs::path build_tree = dir / "build";
  const fs::path user_installation = dir / "versions" / "0.2.0";
  const fs::path build_png = build_tree / "data" / "icons" / "128x128" / "com.ombrix.desktop.png";
  const fs::path user_svg = user_installation / "share" / "icons" / "hicolor" / "scalable" /
                            "apps" / "com.ombrix.desktop.svg";
  testing::write_file(build_png, "png");
  testing::write_file(user_svg, "<svg/>");
  struct Case {
    const char* what;
    bool installed;
    fs::path executable;
    std::string expected;
  };
  const Case cases[] = {
      {"installed, from the build tree", true, build_tree / "ombrix", "com.ombrix.desktop"},
      {"build tree", false, build_tree / "ombrix", build_png.string()},
      {"user installation", false, user_installation / "bin" / "ombrix", user_svg.string()},
      {"elsewhere", false, dir / "elsewhere" / "ombrix", "com.ombrix.desktop"},
      {"unknown program", false, fs::path(), "com.ombrix.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied on every turn, so only the "installed" case finds the themed icon.
    fs::remove_all(system);
    if (c.installed)
      testing::write_file(
          system / "icons" / "hicolor" / "128x128" / "apps" / "com.ombrix.desktop.png", "png");
    EXPECT_EQ(platform::linux_impl::notification_icon({dir / "nothing", system}, c.executable),
              c.expected);
  }
}

}  // namespace
}  // namespace ombrix
