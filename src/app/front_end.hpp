// The window side of the application (the desktop shell), seen from the composition root and the
// command line: shown on request. Built and destroyed by the application on the main thread;
// show_window() is called on the main thread.
#pragma once

namespace ombrix::app {

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Shows the window, un-minimises it and gives it the focus.
  virtual void show_window() = 0;
};

}  // namespace ombrix::app
