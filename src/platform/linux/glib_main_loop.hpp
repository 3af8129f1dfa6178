// A GLib main loop as the program's main thread, in every mode. Construct and run() it on the
// thread that is to be the main thread; post() and quit() may be called from any thread.
#pragma once

#include <thread>

#include "platform/main_thread.hpp"

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace ombrix::platform::linux_impl {

class GlibMainLoop final : public MainLoop {
 public:
  GlibMainLoop();
  ~GlibMainLoop() override;
  GlibMainLoop(const GlibMainLoop&) = delete;
  GlibMainLoop& operator=(const GlibMainLoop&) = delete;

  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool is_current() const override;

  void run() override;
  void quit() override;
  void quit_on_signals() override;

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread::id owner_;
};

}  // namespace ombrix::platform::linux_impl
