/*
 * Adapts GIO's default network monitor to NetworkMonitor. The constructor reads the current
 * metered flag and connects to its change notification. is_metered() reads a cached atomic copy
 * from any thread. on_notify updates that copy and calls the on_change callback only when the
 * value really flips. The destructor disconnects the handler before dropping the reference, so no
 * notification can reach a destroyed object.
 */
#include "platform/linux/gio_network_monitor.hpp"

#include <gio/gio.h>

#include <atomic>

#include "base/log.hpp"

namespace ombrix::platform::linux_impl {
namespace {

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  // Takes its own reference on the shared default monitor, released in the destructor; the value
  // is read before connecting, so the first notification compares against a real state.
  GioNetworkMonitor() : monitor_(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()))) {
    metered_ = g_network_monitor_get_network_metered(monitor_) != FALSE;
    handler_ = g_signal_connect(monitor_, "notify::network-metered", G_CALLBACK(&on_notify), this);
  }
  ~GioNetworkMonitor() override {
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
  }
  GioNetworkMonitor(const GioNetworkMonitor&) = delete;
  GioNetworkMonitor& operator=(const GioNetworkMonitor&) = delete;

  bool is_metered() const override { return metered_.load(); }
  void on_change(std::function<void(bool)> changed) override { changed_ = std::move(changed); }

 private:
  static void on_notify(GObject*, GParamSpec*, gpointer self) noexcept {
    auto* monitor = static_cast<GioNetworkMonitor*>(self);
    const bool metered = g_network_monitor_get_network_metered(monitor->monitor_) != FALSE;
    // The property is notified on every change of the network, not only of this value.
    if (monitor->metered_.exchange(metered) == metered) return;
    log::info(log::kLib, "connexion {}", metered ? "facturée à l'usage" : "non limitée");
    try {
      if (monitor->changed_) monitor->changed_(metered);
    } catch (...) {
      log::error(log::kLib, "moniteur réseau : exception");
    }
  }

  GNetworkMonitor* monitor_;
  gulong handler_ = 0;
  std::atomic<bool> metered_{false};
  std::function<void(bool)> changed_;  // main thread only, set before the loop runs
};

}  // namespace

std::unique_ptr<NetworkMonitor> make_gio_network_monitor() {
  return std::make_unique<GioNetworkMonitor>();
}

}  // namespace ombrix::platform::linux_impl
