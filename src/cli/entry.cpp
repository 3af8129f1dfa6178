/*
 * Runs the command-line modes other than the application itself: version, help, call, events,
 * pause, resume, status and conflicts, each returning an exit code (kExitOk, kExitCommandError or
 * kExitRefused). A call checks its JSON arguments, finds the control socket and forwards the
 * request as one JSON line to a running instance. When no instance answers, it takes the instance
 * lock and runs the command in this process through the InProcessCall callback. pause and resume
 * are rewritten as calls to pause_sync and resume_sync, so they take the same path. The helpers
 * socket_path, connect_to_instance and call_timeout are shared by call, events and
 * show_running_instance.
 */
#include "cli/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "build_config.hpp"
#include "cli/conflicts_command.hpp"
#include "cli/control_socket.hpp"
#include "cli/instance_lock.hpp"
#include "cli/pause_duration.hpp"
#include "cli/status_command.hpp"
#include "commands/dispatcher.hpp"
#include "platform/folders.hpp"

namespace ombrix::cli {
namespace {

// Printed by --help and after an unknown argument; the limits it states (1 Mio, 64 levels, 30
// seconds) are kMaxArgumentBytes, kMaxArgumentDepth and kDefaultCallTimeout below.
constexpr const char* kHelp =
    "Ombrix — le coffre de documents de votre foyer, sur votre bureau.\n"
    "\n"
    "Usage:\n"
    "  ombrix                    l'application (sans affichage : comme --headless)\n"
    "  ombrix --headless         sans fenêtre ni icône : synchronisation, surveillance, socket\n"
    "  ombrix call NOM [JSON]    exécute une commande (arguments JSON, {} par défaut)\n"
    "  ombrix call NOM -         lit les arguments JSON sur l'entrée standard\n"
    "  ombrix call --help        liste les commandes et leurs arguments\n"
    "  ombrix events             affiche les événements de l'instance en cours (JSON, un par "
    "ligne)\n"
    "  ombrix status [--watch]   l'état de la synchronisation ; --watch le suit en direct\n"
    "  ombrix conflicts          les copies de conflit du dossier local\n"
    "  ombrix pause [DURÉE]      suspend la synchronisation (30m, 2h, 1h30, 1j ; sans durée :\n"
    "                            jusqu'à ombrix resume)\n"
    "  ombrix resume             reprend la synchronisation (une passe aussitôt)\n"
    "  ombrix --version          la version\n"
    "  ombrix --help             cette aide\n"
    "\n"
    "Option, avant le mode : --secret-store=file garde les jetons dans des fichiers du dossier de\n"
    "configuration (mode 0600) au lieu du trousseau système, pour une machine sans Secret Service\n"
    "(aussi : OMBRIX_SECRET_STORE=file).\n"
    "\n"
    "Codes de sortie de call : 0 réponse (JSON sur la sortie standard), 1 erreur de la commande\n"
    "({code, message} sur la sortie d'erreur), 2 appel refusé (nom inconnu, arguments invalides).\n"
    "Un jeton se passe sur l'entrée standard, jamais dans les arguments (visibles de tous) :\n"
    "  printf '%s' '{\"username\": \"lea\", \"token\": \"…\"}' | ombrix call connect_with_token -\n"
    "Sans réponse de l'instance pendant OMBRIX_CALL_TIMEOUT secondes (30 par défaut), call\n"
    "s'arrête avec le code 1.\n"
    "Journal : OMBRIX_LOG=error|warning|info|debug (info par défaut).\n";

// Arguments longer than this, or nested deeper, are refused before they are parsed.
constexpr std::size_t kMaxArgumentBytes = 1024 * 1024;
// Matches the server's default max_depth, so text that the server would refuse is stopped here
// with a clear message instead.
constexpr std::size_t kMaxArgumentDepth = 64;
// Used by call_timeout when OMBRIX_CALL_TIMEOUT is unset or invalid.
constexpr std::chrono::seconds kDefaultCallTimeout{30};

// The instance's control socket; none when no folder can be trusted with one (the instance then
// runs without).
Result<std::optional<std::filesystem::path>> socket_path() {
  // Fails only when the configuration folder is unknown; an empty optional means no trusted
  // folder, and connect_to_instance then finds no instance.
  auto place = control_socket_place();
  if (!place) return place.error();
  return place->socket;
}

// "ombrix COMMAND : message" on standard error, and the error's technical detail, when it has
// one, on the next line.
void print_error(std::string_view command, const AppError& error) {
  std::cerr << "ombrix " << command << " : " << error.message() << std::endl;
  if (const std::string detail = error.detail(); !detail.empty())
    std::cerr << "  Détails : " << detail << std::endl;
}

// Connects to the instance at `path`, if any. Another user's process answering there ends the
// command: nothing is sent to it, and nothing runs in its stead.
std::optional<ControlClient> connect_to_instance(const std::optional<std::filesystem::path>& path,
                                                 std::string_view command, bool& refused) {
  // Reset first, so that an empty result with refused false means "no instance" and with refused
  // true means "another user's process answered".
  refused = false;
  if (!path) return std::nullopt;
  auto client = ControlClient::connect(*path);
  if (client) return std::move(*client);
  // Only WrongOwner is reported; any other failure, such as nothing listening, is silent and
  // treated as no instance.
  if (client.error().kind() == ErrorKind::WrongOwner) {
    // An empty command gives "ombrix : message", as show_running_instance passes.
    std::cerr << "ombrix" << (command.empty() ? "" : " ") << command << " : "
              << client.error().message() << std::endl;
    refused = true;
  }
  return std::nullopt;
}

// How long `call` waits for the instance to say anything: OMBRIX_CALL_TIMEOUT seconds when it
// holds a positive whole number, else the default.
std::chrono::milliseconds call_timeout() {
  if (const char* value = std::getenv("OMBRIX_CALL_TIMEOUT"); value != nullptr) {
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    // The value must be a whole number and nothing else: end != value rejects an empty text, *end
    // == '\0' rejects "30s". "45" gives 45 s; "0", "-5", "abc" or more than a day give the default
    // 30 s.
    if (end != value && *end == '\0' && seconds > 0 && seconds <= 24 * 3600)
      return std::chrono::seconds(seconds);
  }
  return kDefaultCallTimeout;
}

// All of standard input, or nothing when it is longer than the limit or cannot be read.
std::optional<std::string> read_standard_input(std::size_t limit) {
  // Reads in 64 KiB chunks, retrying reads cut short by a signal, and gives up once the text
  // passes the limit, so it holds at most one chunk more than the limit.
  std::string text;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
}

// Answered goes to standard output as JSON, Failed to standard error as JSON, Refused as a text
// message; the last return is reached only for a kind outside these three.
int print_outcome(const commands::CommandOutcome& outcome) {
  switch (outcome.kind) {
    case commands::CommandOutcome::Kind::Answered:
      std::cout << outcome.value.dump() << std::endl;
      return kExitOk;
    case commands::CommandOutcome::Kind::Failed:
      std::cerr << outcome.value.dump() << std::endl;
      return kExitCommandError;
    case commands::CommandOutcome::Kind::Refused:
      std::cerr << "ombrix call : " << outcome.refusal << std::endl;
      return kExitRefused;
  }
  return kExitRefused;
}

// Forwards one call to the running instance.
int call_through_socket(ControlClient& client, const std::string& name,
                        const commands::Json& args) {
  commands::Json request = commands::Json::object();
  request["call"] = name;
  request["args"] = args;
  if (auto sent = client.send_line(request.dump()); !sent) {
    print_error("call", sent.error());
    return kExitCommandError;
  }
  // The instance says it is still at work every few seconds; silence past the time-out means it
  // is stuck.
  const auto timeout = call_timeout();
  auto line = client.read_line(timeout);
  while (line && *line == R"({"pending":true})") line = client.read_line(timeout);
  if (!line) {
    print_error("call", line.error());
    return kExitCommandError;
  }
  // Parsing without exceptions: text that is not JSON becomes a discarded value, which is not an
  // object and falls through to the last branch.
  auto reply = commands::Json::parse(*line, nullptr, false);
  commands::CommandOutcome outcome;
  if (reply.is_object() && reply.contains("answer")) {
    outcome.kind = commands::CommandOutcome::Kind::Answered;
    outcome.value = reply["answer"];
  } else if (reply.is_object() && reply.contains("error")) {
    outcome.kind = commands::CommandOutcome::Kind::Failed;
    outcome.value = reply["error"];
  } else if (reply.is_object() && reply.contains("refused") && reply["refused"].is_string()) {
    outcome.refusal = reply["refused"].get<std::string>();
  } else {
    // Any other reply, e.g. an object without these keys or a refusal that is not text, is
    // reported as unreadable.
    outcome.refusal = "réponse illisible de l'instance";
  }
  return print_outcome(outcome);
}

// One entry per command from the dispatcher's table: its usage line, then its summary, when it has
// one, indented on the next line.
void print_command_help() {
  const auto table = commands::build_command_table();
  std::cout
      << "Commandes (ombrix call NOM [JSON]) ; avec - au lieu du JSON, les arguments sont lus\n"
         "sur l'entrée standard : c'est ainsi qu'un jeton se passe, jamais en argument,\n"
         "  printf '%s' '{\"username\": \"lea\", \"token\": \"…\"}' | ombrix call "
         "connect_with_token -\n\n";
  for (const auto& [name, command] : table.all()) {
    std::cout << "  " << commands::usage_line(command);
    if (!command.summary.empty()) std::cout << "\n      " << command.summary;
    std::cout << "\n";
  }
}

int run_call(const InProcessCall& in_process, const std::vector<std::string>& args) {
  // A bare "call" prints the list but exits as refused, since no command was named; an explicit
  // --help exits with kExitOk.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    print_command_help();
    return args.empty() ? kExitRefused : kExitOk;
  }
  if (args.size() > 2) {
    std::cerr << "ombrix call : trop d'arguments (NOM [JSON])" << std::endl;
    return kExitRefused;
  }
  const std::string& name = args[0];
  commands::Json call_args = commands::Json::object();
  if (args.size() == 2) {
    // "-": the arguments come on standard input, so that a secret never shows in the process list.
    const bool from_input = args[1] == "-";
    // Standard input is already bounded by read_standard_input; the size check below also applies
    // to an argument given on the command line.
    std::optional<std::string> text = from_input ? read_standard_input(kMaxArgumentBytes) : args[1];
    if (!text || text->size() > kMaxArgumentBytes) {
      std::cerr << "ombrix call : arguments JSON illisibles ou trop longs (1 Mio au plus)"
                << std::endl;
      return kExitRefused;
    }
    // The depth check runs on the raw text before parsing, so deeply nested input never reaches
    // the parser.
    if (!json_nesting_within(*text, kMaxArgumentDepth)) {
      std::cerr << "ombrix call : JSON trop imbriqué (" << kMaxArgumentDepth << " niveaux au plus)"
                << std::endl;
      return kExitRefused;
    }
    call_args = commands::Json::parse(*text, nullptr, false);
    if (call_args.is_discarded()) {
      // Text read from standard input may hold a secret: it is not repeated.
      std::cerr << "ombrix call : JSON illisible : " << (from_input ? "(entrée standard)" : *text)
                << std::endl;
      return kExitRefused;
    }
  }
  // Console logging is turned off for the call; its log lines go to the log file.
  log::set_console(false);
  open_log_file();
  report_unknown_log_level(false);

  auto path = socket_path();
  auto folder = config_folder();
  if (!path || !folder) {
    print_error("call", !path ? path.error() : folder.error());
    return kExitCommandError;
  }
  // An instance that is starting holds the lock before its socket answers: wait for one or the
  // other, up to a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    bool refused = false;
    if (auto client = connect_to_instance(*path, "call", refused))
      return call_through_socket(*client, name, call_args);
    // Another user's process answered: the command is not run in this process either.
    if (refused) return kExitCommandError;
    auto lock = InstanceLock::try_acquire(*folder);
    if (!lock) {
      print_error("call", lock.error());
      return kExitCommandError;
    }
    // Holding the lock means no instance runs, so the command runs here; the lock lives until this
    // function returns, covering the whole in-process call.
    if (lock->has_value()) {
      auto outcome = in_process(name, call_args);
      if (!outcome) {
        print_error("call", outcome.error());
        return kExitCommandError;
      }
      return print_outcome(*outcome);
    }
    // No lock and no answer: an instance is starting or stuck; keep retrying until the deadline.
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << "ombrix call : une instance tient le dossier de configuration sans répondre"
                << std::endl;
      return kExitCommandError;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Subscribes to the event stream and copies each line to standard output until the instance closes
// the connection, which still exits with kExitOk.
int run_events() {
  report_unknown_log_level(false);
  auto path = socket_path();
  if (!path) {
    print_error("events", path.error());
    return kExitCommandError;
  }
  bool refused = false;
  auto client = connect_to_instance(*path, "events", refused);
  if (!client) {
    if (!refused) std::cerr << "ombrix events : aucune instance en cours" << std::endl;
    return kExitCommandError;
  }
  // A failed send ends the command without a message.
  if (!client->send_line(R"({"events":true})")) return kExitCommandError;
  auto first = client->read_line();  // {"subscribed":true}
  if (!first) return kExitCommandError;
  while (auto line = client->read_line()) std::cout << *line << std::endl;
  return kExitOk;
}

}  // namespace

// When the log folder is unknown, no log file is opened and logging goes on without one.
void open_log_file() {
  if (auto folder = platform::log_dir()) log::open_file(*folder / "ombrix.log");
}

constexpr const char* kUnknownLevel =
    "OMBRIX_LOG={} : niveau inconnu (error, warning, info ou debug), journal au niveau info";

void report_unknown_log_level(bool to_log) {
  // level_from_environment() falls back to info for any value it does not know.
  const char* value = std::getenv("OMBRIX_LOG");
  // An unknown value is detected indirectly: it yields Info, yet the text is not "info". to_log
  // chooses between the log and standard error.
  if (value == nullptr || log::level_from_environment() != log::Level::Info ||
      std::string_view(value) == "info") {
    return;
  }
  const std::string unknown(value);
  if (to_log) {
    log::warning(log::kLib, kUnknownLevel, unknown);
  } else {
    std::cerr << "ombrix : " << fmt::format(kUnknownLevel, unknown) << std::endl;
  }
}

// Wraps the platform error in a message naming the configuration folder.
Result<std::filesystem::path> config_folder() {
  auto folder = platform::config_dir();
  if (!folder)
    return AppError::other("dossier de configuration introuvable : " + folder.error().message());
  return folder;
}

// Asks a running instance to show its window; every failure is ignored, and the reply is awaited
// for at most the call timeout but not checked.
void show_running_instance() {
  if (auto path = socket_path()) {
    bool refused = false;
    if (auto client = connect_to_instance(*path, "", refused)) {
      if (client->send_line(R"({"show":true})")) (void)client->read_line(call_timeout());
    }
  }
}

// args must not be empty: args[0] is read unchecked.
int run_command(const std::vector<std::string>& args, const InProcessCall& in_process) {
  const std::string& first = args[0];
  if (first == "--version" || first == "-V") {
    std::cout << "ombrix " << build::kVersion << std::endl;
    return kExitOk;
  }
  if (first == "--help" || first == "-h") {
    std::cout << kHelp;
    return kExitOk;
  }
  if (first == "call")
    return run_call(in_process, std::vector<std::string>(args.begin() + 1, args.end()));
  // Only the exact forms are accepted; "events x" or "resume x" falls through to the
  // unknown-argument message.
  if (first == "events" && args.size() == 1) return run_events();
  if (first == "pause" && args.size() <= 2) {
    // minutes null means a pause with no end, until ombrix resume.
    commands::Json pause = {{"minutes", nullptr}};
    if (args.size() == 2) {
      const auto minutes = parse_pause_duration(args[1]);
      if (!minutes) {
        std::cerr << "ombrix pause : durée invalide : " << args[1]
                  << " (par exemple 30m, 2h, 1h30, 1j ; une semaine au plus)" << std::endl;
        return kExitRefused;
      }
      pause["minutes"] = *minutes;
    }
    // Goes through run_call, so the same checks and the instance-or-in-process choice apply.
    return run_call(in_process, {"pause_sync", pause.dump()});
  }
  if (first == "resume" && args.size() == 1) return run_call(in_process, {"resume_sync"});
  // status and conflicts parse their own remaining arguments.
  if (first == "status") {
    report_unknown_log_level(false);
    return run_status(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (first == "conflicts") {
    report_unknown_log_level(false);
    return run_conflicts(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // The unknown argument is named, followed by the full help, and the exit is as refused.
  std::cerr << "ombrix : argument inconnu : " << first << "\n\n" << kHelp;
  return kExitRefused;
}

}  // namespace ombrix::cli
