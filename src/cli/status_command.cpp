#include "cli/status_command.hpp"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "cli/control_socket.hpp"
#include "cli/status_view.hpp"
#include "commands/sync_settings.hpp"
#include "config/config.hpp"
#include "platform/folders.hpp"
#include "sync/events.hpp"

namespace ombrix::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 2;
constexpr int kExitNotRunning = 3;

// The last this many bytes of the log are searched for the last pass.
constexpr std::streamoff kLogTail = 256 * 1024;

std::optional<std::filesystem::path> socket_path() {
  auto place = control_socket_place();
  if (!place) return std::nullopt;
  return place->socket;
}

// The instance at `path`; nothing when none answers. Another user's process answering there is
// told on standard error and never sent anything.
std::optional<ControlClient> connect_to_instance(const std::filesystem::path& path) {
  auto client = ControlClient::connect(path);
  if (client) return std::move(*client);
  if (client.error().kind() == ErrorKind::WrongOwner)
    std::cerr << "ombrix status : " << client.error().message() << std::endl;
  return std::nullopt;
}

// One command over an open connection: its answer, or nothing when it failed or was refused
// (a command this instance does not have).
std::optional<nlohmann::json> ask(ControlClient& client, const std::string& name) {
  nlohmann::json request = {{"call", name}, {"args", nlohmann::json::object()}};
  if (!client.send_line(request.dump())) return std::nullopt;
  auto line = client.read_line();
  // A long command is announced by "pending" lines until its answer comes.
  while (line && *line == R"({"pending":true})") line = client.read_line();
  if (!line) return std::nullopt;
  auto reply = nlohmann::json::parse(*line, nullptr, false);
  if (!reply.is_object() || !reply.contains("answer")) return std::nullopt;
  return reply["answer"];
}

nlohmann::json session_from_settings(const config::Settings& settings) {
  nlohmann::json session = nlohmann::json::object();
  session["connected"] = false;
  session["username"] = settings.username ? nlohmann::json(*settings.username) : nlohmann::json();
  session["org"] = settings.org ? nlohmann::json(*settings.org) : nlohmann::json();
  session["syncZone"] = settings.sync_zone ? nlohmann::json(*settings.sync_zone) : nlohmann::json();
  session["syncRoot"] =
      settings.sync_root ? nlohmann::json(settings.sync_root->string()) : nlohmann::json();
  session["excludedFolders"] = settings.excluded_folders;
  return session;
}

// The log's last line about the end of a pass, as "il y a 3 min : passe de synchronisation …".
std::optional<std::string> last_pass_from_log(std::int64_t now) {
  auto folder = platform::log_dir();
  if (!folder) return std::nullopt;
  std::ifstream file(*folder / "ombrix.log", std::ios::binary);
  if (!file) return std::nullopt;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(size > kLogTail ? size - kLogTail : 0);
  std::string text, found;
  while (std::getline(file, text)) {
    if (text.find("passe de synchronisation terminée") != std::string::npos ||
        text.find("passe de synchronisation en échec") != std::string::npos) {
      found = text;
    }
  }
  if (found.empty()) return std::nullopt;
  // "2026-12-15T08:40:00.123Z INFO  ombrix_desktop_lib::sync: passe …"
  std::tm when{};
  const auto message_at = found.find(": ");
  if (message_at == std::string::npos) return found;
  const std::string message = found.substr(message_at + 2);
  if (strptime(found.c_str(), "%Y-%m-%dT%H:%M:%S", &when) == nullptr) return message;
  return time_ago(static_cast<std::int64_t>(timegm(&when)), now) + " : " + message;
}

int show_status() {
  const std::int64_t now = sync::unix_now();
  StatusSnapshot snapshot;
  auto path = socket_path();
  if (path) {
    if (auto client = connect_to_instance(*path)) {
      auto session = ask(*client, "get_session");
      auto status = ask(*client, "get_sync_status");
      if (session && status) {
        snapshot.running = true;
        snapshot.session = *session;
        snapshot.status = status;
        snapshot.held = ask(*client, "list_held_deletions");
        snapshot.pass = ask(*client, "get_pass_progress");
        snapshot.options = ask(*client, "get_sync_options");
      }
    }
  }
  if (!snapshot.running) {
    const config::Settings settings = config::load();
    snapshot.session = session_from_settings(settings);
    snapshot.options = nlohmann::json(commands::sync_options_json(settings));
    // A pause whose time is over ends when the instance starts: it no longer counts.
    if (settings.pause && (!settings.pause->until_ms || *settings.pause->until_ms > now * 1000)) {
      snapshot.paused = {
          {"until",
           settings.pause->until_ms ? nlohmann::json(*settings.pause->until_ms) : nlohmann::json()},
          {"reason", "user"}};
    }
    snapshot.last_pass = last_pass_from_log(now);
  }
  std::cout << render_status(snapshot, now) << std::flush;
  return snapshot.running ? kExitOk : kExitNotRunning;
}

std::string clock_prefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

int watch_status() {
  auto path = socket_path();
  std::optional<ControlClient> events;
  std::optional<nlohmann::json> status;
  if (path) {
    if (auto client = connect_to_instance(*path)) {
      status = ask(*client, "get_sync_status");
    }
    if (auto client = connect_to_instance(*path)) events.emplace(std::move(*client));
  }
  if (!events || !status || !events->send_line(R"({"events":true})") || !events->read_line()) {
    std::cout << "Ombrix ne tourne pas : rien à suivre (ombrix status montre les réglages)."
              << std::endl;
    return kExitNotRunning;
  }
  const bool live = ::isatty(STDOUT_FILENO) == 1;
  // On a terminal the last line is rewritten while a transfer runs; piped, every line stays.
  bool open_line = false;
  auto print = [&](const std::string& text, bool transient) {
    if (live) {
      std::cout << "\r\033[K" << text;
      if (!transient) std::cout << "\n";
      open_line = transient;
    } else {
      std::cout << clock_prefix() << " " << text << "\n";
    }
    std::cout << std::flush;
  };
  print(*render_event(nlohmann::json{{"event", "sync:status"}, {"payload", *status}}, live), false);
  std::string last_pass_line;
  while (auto line = events->read_line()) {
    auto event = nlohmann::json::parse(*line, nullptr, false);
    const auto text = render_event(event, live);
    if (!text) continue;
    const bool pass_counts = event.value("event", "") == std::string(sync::kPassEvent);
    // The end of a pass is sent once more as it closes: one line is enough.
    if (pass_counts && std::exchange(last_pass_line, *text) == *text) continue;
    print(*text, live && pass_counts);
  }
  if (open_line) std::cout << "\n";
  std::cout << "Ombrix s'est arrêté." << std::endl;
  return kExitOk;
}

}  // namespace

int run_status(const std::vector<std::string>& args) {
  log::set_console(false);
  if (args.empty()) return show_status();
  if (args.size() == 1 && args[0] == "--watch") return watch_status();
  std::cerr << "ombrix status : argument inconnu : " << args[0] << " (--watch)" << std::endl;
  return kExitRefused;
}

}  // namespace ombrix::cli
