#include "desktop/fake_portal.hpp"

#include <gio/gio.h>

#include <chrono>
#include <functional>

#include "support/process.hpp"

namespace ombrix::testing {
namespace {

// Both interfaces have a read-only version property, and serve() registers every interface listed
// here at the same object path.
constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.portal.FileChooser'>
    <method name='OpenFile'>
      <arg type='s' name='parent_window' direction='in'/>
      <arg type='s' name='title' direction='in'/>
      <arg type='a{sv}' name='options' direction='in'/>
      <arg type='o' name='handle' direction='out'/>
    </method>
    <property name='version' type='u' access='read'/>
  </interface>
  <interface name='org.freedesktop.portal.ProxyResolver'>
    <method name='Lookup'>
      <arg type='s' name='uri' direction='in'/>
      <arg type='as' name='proxies' direction='out'/>
    </method>
    <property name='version' type='u' access='read'/>
  </interface>
</node>)";

// The request object the caller listens on: .../request/SENDER/TOKEN, the sender's unique name
// without its ':' and with '_' for '.'.
std::string request_path(const char* sender, GVariant* options) {
  // Worked example: sender ":1.42" becomes "1_42", so with no handle_token the path is
  // /org/freedesktop/portal/desktop/request/1_42/ombrix.
  std::string caller = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : caller)
    if (c == '.') c = '_';
  const gchar* token = nullptr;
  std::string handle_token = "ombrix";
  // "&s" only borrows the string from options, so it is copied into handle_token before the caller
  // releases options.
  if (g_variant_lookup(options, "handle_token", "&s", &token)) handle_token = token;
  return "/org/freedesktop/portal/desktop/request/" + caller + "/" + handle_token;
}

// Heap-allocated by the method handler; the idle callback deletes it and drops its reference on
// connection.
struct PendingResponse {
  GDBusConnection* connection;
  std::string destination;
  std::string path;
  guint32 response;
  GVariant* results;  // floating a{sv}, sunk when sent
};

// The answer to a request, sent once the method's reply has gone out.
void respond_later(GMainContext* context, PendingResponse* pending) {
  // The callback runs once, because it returns G_SOURCE_REMOVE, and it frees everything the
  // pending answer holds.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto* answer = static_cast<PendingResponse*>(data);
        g_dbus_connection_emit_signal(
            answer->connection, answer->destination.c_str(), answer->path.c_str(),
            "org.freedesktop.portal.Request", "Response",
            g_variant_new("(u@a{sv})", answer->response, answer->results), nullptr);
        g_object_unref(answer->connection);
        delete answer;
        return G_SOURCE_REMOVE;
      },
      pending, nullptr);
  g_source_attach(idle, context);
  // The attached source keeps its own reference, so dropping this one leaves it alive until the
  // callback removes it.
  g_source_unref(idle);
}

}  // namespace

struct PortalCalls {
  static void method(GDBusConnection* connection, const gchar* sender, const gchar*,
                     const gchar* interface, const gchar*, GVariant* parameters,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    // Only the interface name is checked, so any call not on ProxyResolver takes the folder-dialog
    // path below.
    if (g_strcmp0(interface, "org.freedesktop.portal.ProxyResolver") == 0) {
      // Everything here is on loopback: no proxy.
      const gchar* direct[] = {"direct://", nullptr};
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(^as)", const_cast<gchar**>(direct)));
      return;
    }
    const gchar* parent = nullptr;
    const gchar* text = nullptr;
    GVariant* options = nullptr;
    // "&s" borrows from parameters, while "@a{sv}" returns a new reference to options that is
    // released only after the last lookup on it.
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &text, &options);
    const std::string handle = request_path(sender, options);
    // The reference on connection keeps it alive until the deferred signal is sent, and the sender
    // becomes the signal's destination.
    auto* pending = new PendingResponse{G_DBUS_CONNECTION(g_object_ref(connection)), sender, handle,
                                        0, nullptr};
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    FolderRequest request;
    request.title = text;
    gboolean directory = FALSE;
    // When "directory" is absent, request.directory keeps its default of false.
    if (g_variant_lookup(options, "directory", "b", &directory)) request.directory = directory;
    GVariant* folder = g_variant_lookup_value(options, "current_folder", G_VARIANT_TYPE_BYTESTRING);
    if (folder != nullptr) {
      request.current_folder = g_variant_get_bytestring(folder);
      g_variant_unref(folder);
    }
    std::string answer;
    {
      // The request is recorded and folder_ is copied under the lock, because the test thread may
      // call answer_folder() or folder_requests() at any time.
      std::lock_guard lock(self->mutex_);
      self->folder_requests_.push_back(request);
      answer = self->folder_;
    }
    // An empty folder_ means cancel: the response code is 1 and the results dictionary is left
    // empty.
    if (answer.empty()) {
      pending->response = 1;  // the user cancelled
    } else {
      gchar* uri = g_filename_to_uri(answer.c_str(), nullptr, nullptr);
      const gchar* uris[] = {uri, nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
      g_free(uri);
    }
    pending->results = g_variant_builder_end(&results);
    g_variant_unref(options);
    // The handle is returned first; the Response on that handle is only scheduled after the reply.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    respond_later(self->context_, pending);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    // Both interfaces report version 3, and any other property name yields nullptr.
    if (g_strcmp0(name, "version") == 0) return g_variant_new_uint32(3);
    return nullptr;
  }
};

FakePortal::FakePortal() {
  // A private context keeps the portal's D-Bus dispatch off the test thread's default context.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The thread starts last, because serve() needs both context_ and loop_ to exist.
  thread_ = std::thread([this] { serve(); });
}

FakePortal::~FakePortal() {
  // The quit is queued on the portal's context so that it runs on the serving thread. join() then
  // waits for serve() to release the bus, node and name before the loop and context are freed.
  GSource* stop = g_idle_source_new();
  g_source_set_callback(
      stop,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(stop, context_);
  g_source_unref(stop);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakePortal::serve() {
  // Making context_ the thread default makes the method calls and name callbacks below dispatch on
  // this context, which is run by loop_.
  g_main_context_push_thread_default(context_);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The vtable is static so it outlives every registration that points at it.
  static const GDBusInterfaceVTable vtable{PortalCalls::method, PortalCalls::property, nullptr, {}};
  guint owner = 0;
  // If the bus or the XML is unavailable, lost_ is set right away so that ready() returns false
  // without waiting out its timeout.
  if (bus != nullptr && node != nullptr) {
    for (GDBusInterfaceInfo** interface = node->interfaces; *interface != nullptr; ++interface)
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", *interface, &vtable,
                                        this, nullptr, nullptr);
    // With no flags, a name already held by another owner ends in the lost callback. Each callback
    // flips its own flag under the lock.
    owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<FakePortal*>(data);
          std::lock_guard lock(self->mutex_);
          self->owned_ = true;
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<FakePortal*>(data);
          std::lock_guard lock(self->mutex_);
          self->lost_ = true;
        },
        this, nullptr);
  } else {
    std::lock_guard lock(mutex_);
    lost_ = true;
  }
  // The loop blocks until the destructor's idle source quits it; the name, node and bus are then
  // released in reverse order.
  g_main_loop_run(loop_);
  if (owner != 0) g_bus_unown_name(owner);
  if (node != nullptr) g_dbus_node_info_unref(node);
  if (bus != nullptr) g_object_unref(bus);
  g_main_context_pop_thread_default(context_);
}

// ready() waits up to 10 seconds for either outcome, then reports whether the name is owned. It is
// false on timeout or when the name was lost.
bool FakePortal::ready() {
  return wait_until(
             [&] {
               std::lock_guard lock(mutex_);
               return owned_ || lost_;
             },
             std::chrono::seconds(10)) &&
         [&] {
           std::lock_guard lock(mutex_);
           return owned_;
         }();
}

// The new answer applies to dialog calls handled after this point; responses already built keep
// their answer.
void FakePortal::answer_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  folder_ = path;
}

// A copy is returned so the caller can read it without holding the lock while the serving thread
// appends.
std::vector<FolderRequest> FakePortal::folder_requests() const {
  std::lock_guard lock(mutex_);
  return folder_requests_;
}

}  // namespace ombrix::testing
