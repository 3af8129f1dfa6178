// Runs named commands for the page and the command line. A call is first checked against the
// command table (unknown name, arguments that do not fit: refused, nothing runs), then run as the
// table says: commands "on the calling thread" one at a time, in the order received, on the
// dispatcher's own local lane (never on the main loop, which must stay free for the window and
// the tray while they touch the keychain, the database or the disk); the others on the worker
// pool. The outcome is handed to `done` on the thread that ran the command. Safe from any thread;
// the references must outlive the dispatcher, whose destructor waits for the command it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commands/command_table.hpp"

namespace ombrix::platform {
class MainThread;
}
namespace ombrix::runtime {
class WorkerPool;
}

namespace ombrix::commands {

struct CommandOutcome {
  enum class Kind { Answered, Failed, Refused };
  Kind kind = Kind::Refused;
  Json value;           // Answered: the answer; Failed: the {code, message} object
  std::string refusal;  // Refused: why
};

class Dispatcher {
 public:
  Dispatcher(app::AppState& state, const CommandTable& table, platform::MainThread& main_thread,
             runtime::WorkerPool& pool);
  ~Dispatcher();

  void dispatch(const std::string& name, Json args, std::function<void(CommandOutcome)> done,
                Caller caller = Caller::CommandLine);

  const CommandTable& table() const { return table_; }

  // Stops the local lane: the command it runs finishes, queued ones are dropped.
  void stop();

 private:
  app::AppState& state_;
  const CommandTable& table_;
  platform::MainThread& main_thread_;
  runtime::WorkerPool& pool_;
  std::unique_ptr<runtime::WorkerPool> local_lane_;  // one thread: calling-thread commands
};

// Runs the command's handler for that caller and turns its result into an outcome; exceptions
// become an Other error.
CommandOutcome run_handler(const CommandSpec& command, app::AppState& state, const Json& args,
                           Caller caller = Caller::CommandLine) noexcept;

}  // namespace ombrix::commands
