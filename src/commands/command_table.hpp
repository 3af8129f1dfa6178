// The table of named commands: for each, where it runs, the arguments it takes, and its handler.
// Built once at start-up and constant afterwards, so it may be read from any thread.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace ombrix::app {
class AppState;
}

namespace ombrix::commands {

using Json = nlohmann::ordered_json;

// Where a command runs: one at a time, in the order received ("calling thread": the dispatcher's
// local lane, off the main loop), or on the worker pool ("runtime"; every command that talks to
// the network).
enum class RunsOn { CallingThread, Runtime };

// Who called: the window's page, or the command line (the control socket, `ombrix call`).
enum class Caller { Page, CommandLine };

enum class ArgType {
  Text,
  TextOrNull,
  Boolean,
  BooleanOrNull,
  Integer,
  IntegerOrNull,
  Object,
  ObjectOrNull,
  TextList,  // a JSON array of texts
};

struct ArgSpec {
  std::string name;
  ArgType type;
  // An optional argument may be absent; absent counts as null.
  bool required = true;
};

using Handler = std::function<Result<Json>(app::AppState& state, const Json& args)>;

struct CommandSpec {
  std::string name;
  RunsOn runs = RunsOn::CallingThread;
  std::vector<ArgSpec> args;
  Handler handler;
  std::string summary;  // one line for `ombrix call --help`
  // Checks beyond the arguments' types (empty: none): returns why the arguments do not fit, or
  // an empty string. Runs before the command, which does not run when it refuses.
  std::function<std::string(const Json& args)> check = {};
  // Whether the window's page may call it. The page reaches only the commands its screens use;
  // every command stays reachable from the control socket and `ombrix call`.
  bool page_may_call = false;
  // The handler for calls from the command line, for the few commands that answer it otherwise
  // (empty: `handler` for every caller).
  Handler command_line_handler = {};
};

class CommandTable {
 public:
  void add(CommandSpec command);
  // The same, for a command the page may call.
  void add_for_page(CommandSpec command);
  const CommandSpec* find(std::string_view name) const;
  const std::map<std::string, CommandSpec, std::less<>>& all() const { return commands_; }

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// Checks arguments against a command's list. Returns an empty string when they fit, otherwise a
// message saying what does not fit (shown to whoever called; no command runs).
std::string check_arguments(const CommandSpec& command, const Json& args);

// The usage line of a command: "name {key: type, key?: type}".
std::string usage_line(const CommandSpec& command);

// Every command of the program, registered by each group of commands.
CommandTable build_command_table();

}  // namespace ombrix::commands
