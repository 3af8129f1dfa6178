// The life of the program as an instance: the instance lock on the configuration folder, the
// application set up in the chosen mode with its front end, the control socket, the main loop,
// and the restart after an update; and the application set up for one command when no instance
// runs. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "application/application.hpp"
#include "commands/dispatcher.hpp"

namespace ombrix {

// Runs an instance in `mode` until it is asked to stop and returns the exit code. Another instance
// holding the configuration folder is asked to show itself instead. After an update, the program
// starts again with `restart_arguments` (the whole command line as it was given).
int run_instance(PlatformFactory& factory, RunMode mode,
                 std::vector<std::string> restart_arguments);

// Runs one command in this process (set-up without scheduler or watcher), then every task it
// started, a kicked pass included, and returns its outcome.
Result<commands::CommandOutcome> call_in_process(PlatformFactory& factory, const std::string& name,
                                                 const commands::Json& args);

}  // namespace ombrix
