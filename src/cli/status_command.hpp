// `ombrix status` and `ombrix status --watch`: gathers what a running instance answers (session,
// sync status, held deletions when the instance offers them) over the control socket, or what the
// settings and the log keep when none runs, and prints it (status_view). Runs on the calling
// thread of the command line; blocks until done (--watch: until the instance stops).
#pragma once

#include <string>
#include <vector>

namespace ombrix::cli {

// Exit status: 0 shown from a running instance; 3 no instance runs (the screen says so and shows
// the saved settings and the log's last pass); 2 unknown arguments.
int run_status(const std::vector<std::string>& args);

}  // namespace ombrix::cli
