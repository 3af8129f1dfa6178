/*
 * Builds the main window: a WebKit view inside a GTK top-level window. The page scheme serves the
 * embedded compressed assets, and the asset scheme serves local files the asset scope allows; each
 * response carries the content security policy. The static handlers in WindowCallbacks get the
 * MainWindow as signal data. They pass bridge messages on only when they come from the page's
 * origin, and they decide navigations: those inside the page and asset previews in frames go
 * through. A refused link click goes to open_external. The constructor wires all of this and loads
 * the start address, and the destructor releases the colour-scheme settings and destroys the
 * window.
 */
#include "desktop/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "build_config.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/content_policy.hpp"
#include "desktop/page_assets.hpp"

namespace ombrix::desktop {
namespace {

constexpr std::string_view kLogTarget = "ombrix_desktop_lib::desktop";
// Default size 1180×760; the geometry hints set in the constructor keep the window from shrinking
// below 940×600.
constexpr int kWidth = 1180;
constexpr int kHeight = 760;
constexpr int kMinWidth = 940;
constexpr int kMinHeight = 600;

// Every refusal ends this way: an unknown path, another host, an unreadable asset or a file out of
// scope. The page sees the same not-found error for each.
void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "introuvable");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Ends a request with a 200 from `stream`; a `length` of -1 means unknown. Every response gets the
// policy, the type and nosniff. The CORS header is added only when an origin is given.
void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length,
                 const char* mime, const char* allowed_origin = nullptr) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy = build_content_security_policy();
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (allowed_origin != nullptr)
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allowed_origin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's reference once the response is handed to the request.
  g_object_unref(response);
}

// ombrix://app/PATH: the embedded page.
void serve_page(WebKitURISchemeRequest* request, gpointer) noexcept {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool our_host = uri != nullptr && g_uri_get_host(uri) != nullptr &&
                        std::strcmp(g_uri_get_host(uri), "app") == 0;
  // The path is copied before the URI is released, since the returned string belongs to it.
  std::string path = uri != nullptr ? g_uri_get_path(uri) : "";
  if (uri != nullptr) g_uri_unref(uri);
  auto asset = our_host ? find_page_asset(path) : std::nullopt;
  if (!asset) {
    finish_not_found(request);
    return;
  }
  auto contents = decompress(*asset);
  if (!contents) {
    log::error(kLogTarget, "{}", contents.error().message());
    finish_not_found(request);
    return;
  }
  // The text is moved to the heap so it outlives this call. The memory stream reads it in place
  // (no destroy function is given), and the attached data deletes it when the stream is finalized.
  auto* bytes = new std::string(std::move(*contents));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  // The stream owns the text: it is freed with the stream.
  g_object_set_data_full(G_OBJECT(stream), "ombrix-page-bytes", bytes,
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  // The length is the asset's declared size, which decompress has checked equals the output. The
  // string_view MIME is copied to get a terminated string.
  finish_with(request, stream, static_cast<gint64>(asset->size), std::string(asset->mime).c_str());
  g_object_unref(stream);
}

// ombrix-asset:///ABSOLUTE/PATH: a local file, only while it is in the asset scope.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) noexcept {
  // The data is the asset scope handed over when the scheme was registered.
  auto* scope = static_cast<platform::AssetScope*>(data);
  gchar* file_path = g_filename_from_uri(
      (std::string("file://") +
       (webkit_uri_scheme_request_get_uri(request) + std::strlen("ombrix-asset://")))
          .c_str(),
      nullptr, nullptr);
  // A null path means the URI was rejected. Both it and an out-of-scope path end as not found;
  // only the out-of-scope case is logged with the path.
  if (file_path == nullptr || !scope->is_allowed(file_path)) {
    if (file_path != nullptr)
      log::warning(kLogTarget, "fichier hors du périmètre refusé : {}", file_path);
    g_free(file_path);
    finish_not_found(request);
    return;
  }
  GFile* file = g_file_new_for_path(file_path);
  // The file is opened synchronously; a failed open is also answered as not found. The type is
  // guessed from the name alone, with no data.
  GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(file_path, nullptr, 0, &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  if (stream == nullptr) {
    finish_not_found(request);
  } else {
    // The page (another origin) may read a file in scope.
    finish_with(request, G_INPUT_STREAM(stream), -1,
                mime != nullptr ? mime : "application/octet-stream",
                std::string(kPageOrigin).c_str());
    g_object_unref(stream);
  }
  // This cleanup runs on both branches.
  g_free(mime);
  g_free(type);
  g_object_unref(file);
  g_free(file_path);
}

// Applies the desktop's light or dark preference to GTK (and so to the page's
// prefers-color-scheme).
void apply_color_scheme(GSettings* interface) {
  // Only the exact value "prefer-dark" selects dark. "default", "prefer-light" or a null string
  // all give light.
  gchar* scheme = g_settings_get_string(interface, "color-scheme");
  const gboolean dark = scheme != nullptr && std::strcmp(scheme, "prefer-dark") == 0;
  g_free(scheme);
  // Without default GTK settings nothing is applied.
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr)
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The desktop's interface settings when they carry a color scheme (GNOME and most others);
// null otherwise. Followed for the life of the window.
GSettings* follow_color_scheme() {
  // The schema and key are checked first, because g_settings_new aborts the process on a schema
  // that is not installed. A schema without the key gets null.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* interface = nullptr;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    interface = g_settings_new("org.gnome.desktop.interface");
    apply_color_scheme(interface);
    // The handler reapplies the preference on each change. It only lives as long as the returned
    // object, which is why the window keeps it in color_scheme_ until its destructor.
    g_signal_connect(interface, "changed::color-scheme",
                     G_CALLBACK(+[](GSettings* changed, gchar*, gpointer) noexcept {
                       apply_color_scheme(changed);
                     }),
                     nullptr);
  }
  // The schema was needed only for the key check.
  g_settings_schema_unref(schema);
  return interface;
}

}  // namespace

// Signal handlers taking the MainWindow as data; friendship gives them its private members. They
// are noexcept, so an escaping exception would terminate; that is why on_message catches
// everything the page handler throws.
struct WindowCallbacks {
  // Returning TRUE stops the default handler, which would destroy the window.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) noexcept {
    gtk_widget_hide(widget);
    return TRUE;  // closing only hides
  }

  // Keeps the state bits for minimized(). FALSE lets other handlers see the event too.
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
    static_cast<MainWindow*>(data)->window_state_ = event->new_window_state;
    return FALSE;
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer data) noexcept {
    auto* self = static_cast<MainWindow*>(data);
    // Only the page itself may talk to the bridge, never a document it does not serve.
    const char* current = webkit_web_view_get_uri(self->view_);
    if (current == nullptr || !self->is_page_uri(current)) {
      log::warning(kLogTarget, "message d'une page étrangère ignoré : {}",
                   current != nullptr ? current : "");
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // A message that is not a JavaScript string is dropped without a log.
    if (!jsc_value_is_string(value)) return;
    // The handler gets a view of this text, which is freed right after it returns, so it must not
    // keep the view.
    gchar* text = jsc_value_to_string(value);
    try {
      self->on_message_(text);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "message de la page : {}", e.what());
    } catch (...) {
      log::error(kLogTarget, "message de la page : exception inconnue");
    }
    g_free(text);
  }

  // Response decisions are left to WebKit (FALSE). A navigation inside the page is used. An
  // asset-scheme navigation that is not a redirect is used when it has a frame name. Everything
  // else is ignored and logged, and then a link click or new-window request goes to
  // open_external_. TRUE tells WebKit the decision was made here.
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* self = static_cast<MainWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->is_page_uri(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        target.rfind(std::string(kAssetScheme) + ":", 0) == 0 &&
        !webkit_navigation_action_is_redirect(action)) {
      // A preview in a frame of the page.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      // The only way this API version tells a frame's navigation from the page's own.
      const char* frame = webkit_navigation_policy_decision_get_frame_name(navigation);
#pragma GCC diagnostic pop
      if (frame != nullptr) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
    }
    webkit_policy_decision_ignore(decision);
    log::info(kLogTarget, "navigation hors de la page refusée : {}", target);
    // A link of the page (in place or in a new window) opens outside; a script that only moves
    // the page elsewhere gets nothing.
    const bool link = webkit_navigation_action_get_navigation_type(action) ==
                          WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // When open_external_ is empty, the refused link simply does nothing.
    if (link && self->open_external_) self->open_external_(target);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    auto* self = static_cast<MainWindow*>(data);
    // Only a load start counts, since a new document has lost the bridge's listeners; later load
    // events are ignored.
    if (event == WEBKIT_LOAD_STARTED && self->on_page_reset) self->on_page_reset();
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) noexcept {
    // Each view the session asks for is this one view; none is created.
    return static_cast<MainWindow*>(data)->view_;
  }

  // WebKitWebDriver connected: the session knows us by name and version, and every browsing
  // context it asks for is our one window's view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) noexcept {
    log::info(kLogTarget, "session d'automatisation ouverte : {}",
              webkit_automation_session_get_id(session));
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Ombrix");
    unsigned major = 0, minor = 0, micro = 0;
    // Missing or unparsable parts stay 0, so a version such as "2.4" becomes 2.4.0.
    std::sscanf(build::kVersion, "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // `data` is the MainWindow passed when automation-started was connected.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  }
};

bool MainWindow::is_page_uri(std::string_view uri) const {
  const std::string_view start = options_.start_uri;
  // The page's own origin: the start address up to its path.
  const std::string origin = origin_of(start);
  return uri.substr(0, origin.size()) == origin &&
         (uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
          uri[origin.size()] == '#');
}

MainWindow::MainWindow(WindowOptions options, platform::AssetScope& asset_scope,
                       std::function<void(std::string_view message)> on_message,
                       std::function<void(const std::string& uri)> open_external)
    : options_(std::move(options)),
      asset_scope_(asset_scope),
      on_message_(std::move(on_message)),
      open_external_(std::move(open_external)) {
  // The preference is applied before any widget is built, so the first paint already follows it.
  color_scheme_ = follow_color_scheme();

  // A fresh context, so the scheme handlers, security rules and automation set below belong to it.
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are marked secure, so the page is a secure context, and CORS-enabled, so the page
  // may fetch asset URIs, which answer with its origin.
  for (const std::string& scheme : {std::string(kPageScheme), std::string(kAssetScheme)}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_page,
                                         nullptr, nullptr);
  // The scope is held by reference and handed to serve_asset, so it must outlive the window.
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), serve_asset,
                                         &asset_scope_, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(WindowCallbacks::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge script is injected at document start, before the page's own scripts, and into the
  // top frame only, so asset previews in frames never get it.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Messages posted to the handler named ombrix arrive in on_message with this window as data.
  g_signal_connect(content, "script-message-received::ombrix",
                   G_CALLBACK(WindowCallbacks::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "ombrix");

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", options_.automation, nullptr));
  // These local references are dropped; the view was given the context and manager as properties.
  g_object_unref(content);
  g_object_unref(context);
  // Until the page paints, the view and the window show the page's own background, not white.
  GdkRGBA background{};
  gdk_rgba_parse(&background, kPageBackground);
  webkit_web_view_set_background_color(view_, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.developer_tools);
  // Scripts cannot open windows by themselves. A link asking for a new window still reaches
  // on_decide as a new-window action.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowCallbacks::on_decide), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowCallbacks::on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Sinking the floating reference makes the window ours: the destructor's destroy and unref pair
  // balances it, and the pointer stays valid through destroy.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Ombrix");
  gtk_window_set_icon_name(GTK_WINDOW(window_), "com.ombrix.desktop");
  // X11's WM_CLASS exactly as the launcher entry's StartupWMClass (name and class alike).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  gtk_window_set_wmclass(GTK_WINDOW(window_), "com.ombrix.desktop", "com.ombrix.desktop");
#pragma GCC diagnostic pop
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  // With GDK_HINT_MIN_SIZE only the minimum fields are read.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // The window itself gets the page colour too, so nothing white shows around the view while it
  // loads.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string window_css =
      std::string("window { background-color: ") + kPageBackground + "; }";
  gtk_css_provider_load_from_data(css, window_css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowCallbacks::on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(WindowCallbacks::on_state), this);

  // Loading starts before the window is shown; until the page paints, both show kPageBackground.
  webkit_web_view_load_uri(view_, options_.start_uri.c_str());
  gtk_widget_show_all(window_);
}

MainWindow::~MainWindow() {
  // Releasing the settings ends the colour-scheme handler; destroy and unref then undo the sink
  // taken in the constructor.
  if (color_scheme_ != nullptr) g_object_unref(color_scheme_);
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

void MainWindow::present() {
  // The window is shown first because a hidden window cannot be presented, and deiconified in case
  // it was minimised.
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::hide() { gtk_widget_hide(window_); }

bool MainWindow::visible() const { return gtk_widget_get_visible(window_); }

// window_state_ is 0 until the first state event, so the window counts as not minimised until
// then.
bool MainWindow::minimized() const { return (window_state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }

bool MainWindow::maximized() const { return gtk_window_is_maximized(GTK_WINDOW(window_)); }

bool MainWindow::focused() const { return gtk_window_is_active(GTK_WINDOW(window_)); }

void MainWindow::toggle_maximize() {
  if (maximized())
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
}

// The constructor always sets a title, so there is one to copy.
std::string MainWindow::title() const { return gtk_window_get_title(GTK_WINDOW(window_)); }

void MainWindow::size(int& width, int& height) const {
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
}

void MainWindow::position(int& x, int& y) const {
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
}

void MainWindow::run_script(const std::string& script) {
  // Fire and forget: with no callback, the result and any script error are discarded.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace ombrix::desktop
