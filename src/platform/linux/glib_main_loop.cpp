/*
 * Implements MainLoop on the GLib default main context. post and post_after box each task in a
 * heap std::function attached to an idle or timeout source; run_task calls it once and delete_task
 * frees it when the source is destroyed. Every source gets default priority, so posted tasks and
 * timers share one dispatch order. The owning thread is the one that constructs the loop.
 */
#include "platform/linux/glib_main_loop.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <exception>

#include "base/log.hpp"

namespace ombrix::platform::linux_impl {
namespace {

// Exceptions are logged rather than propagated, because they must not unwind through GLib's C
// dispatch; returning G_SOURCE_REMOVE makes every task one-shot.
gboolean run_task(gpointer data) noexcept {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (const std::exception& e) {
    log::error(log::kLib, "tâche du fil principal : {}", e.what());
  } catch (...) {
    log::error(log::kLib, "tâche du fil principal : exception inconnue");
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); }

// The signal source stays attached after quitting, so a later signal quits the loop again if it is
// rerun.
gboolean quit_loop(gpointer data) noexcept {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

GlibMainLoop::GlibMainLoop()
    : context_(g_main_context_default()),
      loop_(g_main_loop_new(context_, FALSE)),
      owner_(std::this_thread::get_id()) {}

GlibMainLoop::~GlibMainLoop() { g_main_loop_unref(loop_); }

void GlibMainLoop::post(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, boxed, delete_task);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void GlibMainLoop::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  const auto milliseconds = delay.count() < 0 ? 0 : delay.count();
  // g_timeout_source_new takes a guint: longer delays are cut into steps that post the rest.
  constexpr std::chrono::milliseconds::rep kLongest = 24LL * 3600 * 1000;
  if (milliseconds > kLongest) {
    post_after(std::chrono::milliseconds(kLongest),
               [this, rest = std::chrono::milliseconds(milliseconds - kLongest),
                task = std::move(task)]() mutable { post_after(rest, std::move(task)); });
    return;
  }
  auto* boxed = new std::function<void()>(std::move(task));
  GSource* source = g_timeout_source_new(static_cast<guint>(milliseconds));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, boxed, delete_task);
  g_source_attach(source, context_);
  g_source_unref(source);
}

bool GlibMainLoop::is_current() const { return std::this_thread::get_id() == owner_; }

void GlibMainLoop::run() { g_main_loop_run(loop_); }

void GlibMainLoop::quit() { g_main_loop_quit(loop_); }

void GlibMainLoop::quit_on_signals() {
  g_unix_signal_add(SIGINT, quit_loop, loop_);
  g_unix_signal_add(SIGTERM, quit_loop, loop_);
}

}  // namespace ombrix::platform::linux_impl
