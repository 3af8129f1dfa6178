/*
 * Routes each named call through lookup, argument checking and a run on one of two worker pools,
 * then reports the result through a completion callback. Refusals from lookup or checking are
 * reported at once on the dispatching thread. Otherwise, run_handler turns the handler's result,
 * or any exception, into an outcome on the thread that ran it. The local lane is a single-thread
 * pool owned by the dispatcher, so CallingThread commands run one after another.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <memory>

#include "base/log.hpp"
#include "platform/main_thread.hpp"
#include "runtime/worker_pool.hpp"

namespace ombrix::commands {

Dispatcher::Dispatcher(app::AppState& state, const CommandTable& table,
                       platform::MainThread& main_thread, runtime::WorkerPool& pool)
    : state_(state),
      table_(table),
      main_thread_(main_thread),
      pool_(pool),
      local_lane_(std::make_unique<runtime::WorkerPool>("local", 1)) {}

// Stopping here lets the running command finish before the members it refers to are destroyed.
Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::stop() { local_lane_->stop(); }

CommandOutcome run_handler(const CommandSpec& command, app::AppState& state, const Json& args,
                           Caller caller) noexcept {
  CommandOutcome outcome;
  try {
    // The command-line handler is used only when the caller is the command line and that handler
    // is set; every other case uses handler.
    const Handler& handler = caller == Caller::CommandLine && command.command_line_handler
                                 ? command.command_line_handler
                                 : command.handler;
    Result<Json> result = handler(state, args);
    if (result) {
      outcome.kind = CommandOutcome::Kind::Answered;
      outcome.value = std::move(*result);
    } else {
      outcome.kind = CommandOutcome::Kind::Failed;
      outcome.value = result.error().to_json();
    }
  } catch (const std::exception& e) {
    log::error(log::kCommands, "commande {} : {}", command.name, e.what());
    outcome.kind = CommandOutcome::Kind::Failed;
    outcome.value = AppError::other(std::string("erreur interne : ") + e.what()).to_json();
  } catch (...) {
    outcome.kind = CommandOutcome::Kind::Failed;
    outcome.value = AppError::other("erreur interne").to_json();
  }
  return outcome;
}

void Dispatcher::dispatch(const std::string& name, Json args,
                          std::function<void(CommandOutcome)> done, Caller caller) {
  const CommandSpec* command = table_.find(name);
  if (command == nullptr) {
    done({CommandOutcome::Kind::Refused, nullptr, "commande inconnue : " + name});
    return;
  }
  if (std::string why = check_arguments(*command, args); !why.empty()) {
    done({CommandOutcome::Kind::Refused, nullptr, std::move(why)});
    return;
  }
  // done is moved into a shared pointer so it stays callable below if submit refuses the task,
  // after the task holding its own copy has been moved away.
  auto shared_done = std::make_shared<std::function<void(CommandOutcome)>>(std::move(done));
  // The task holds the command as a pointer into the table, so the table must outlive every queued
  // task.
  auto task = [this, command, args = std::move(args), shared_done, caller]() {
    (*shared_done)(run_handler(*command, state_, args, caller));
  };
  runtime::WorkerPool& runner = command->runs == RunsOn::CallingThread ? *local_lane_ : pool_;
  if (!runner.submit(std::move(task))) {
    (*shared_done)({CommandOutcome::Kind::Refused, nullptr, "arrêt en cours"});
  }
}

}  // namespace ombrix::commands
