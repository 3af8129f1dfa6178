// The command line's one-off commands (call, events, status, conflicts, pause, resume, --help,
// --version), which talk to the running instance through its control socket. The application
// decides which mode a command line asks for and hands these to run_command; a call that finds no
// instance runs in this process through the application's InProcessCall. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "commands/dispatcher.hpp"

namespace ombrix::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCommandError = 1;  // the command failed ({code, message})
inline constexpr int kExitRefused = 2;       // the call was refused (name, arguments)

// Runs one command in this process, with no instance running, and returns its outcome once every
// task it started has ended; an error when the program cannot be set up for it.
using InProcessCall = std::function<Result<commands::CommandOutcome>(const std::string& name,
                                                                     const commands::Json& args)>;

// Runs the one-off command `args` (not empty) and returns the exit code; an unknown command
// prints the help and is refused.
int run_command(const std::vector<std::string>& args, const InProcessCall& in_process);

// The log file in the user's log folder, when that folder can be made.
void open_log_file();
// Says that OMBRIX_LOG holds an unknown level: in the log for an instance (`to_log`), on standard
// error for a one-off command.
void report_unknown_log_level(bool to_log);
// The configuration folder, or why there is none.
Result<std::filesystem::path> config_folder();
// Asks the instance that holds this configuration folder to show its window, if it answers.
void show_running_instance();

}  // namespace ombrix::cli
