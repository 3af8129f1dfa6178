// The control socket of a running instance: `ombrix call` and `ombrix events` talk to it.
// Protocol: one JSON object per line in each direction.
//   {"call": NAME, "args": {...}}  →  {"answer": ...} | {"error": {code, message}} | {"refused":
//   TEXT}
//                                     preceded by {"pending": true} every few seconds while the
//                                     command runs, so that the caller can tell a slow command
//                                     from an instance that does not answer
//   {"events": true}               →  one {"event": NAME, "payload": {...}} line per event; a
//                                     listener that falls 4096 events behind loses progress
//                                     records first, then the oldest events
//   {"show": true}                 →  {"shown": true} (asks the instance to show its window)
// Only the same user may connect: the socket is mode 0600 inside a 0700 folder of this user's, and
// each peer's credentials are checked; a client checks in turn that the server is this user's
// before it sends anything. A request line is at most 1 MiB and nests at most 64 levels; at most 32
// connections are open at once; a connection that sends nothing for 30 s while a request is
// awaited is closed. The server owns one accept thread and one thread per connection; stop()
// closes every connection and joins every thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/app_error.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/event_hub.hpp"

namespace ombrix::cli {

// One socket per configuration folder: "control-{16 hex}.sock" in the runtime folder, the hex
// digits being the first 8 bytes of SHA-256 of the configuration folder's path.
std::filesystem::path control_socket_path(const std::filesystem::path& runtime_dir,
                                          const std::filesystem::path& config_dir);

// Where the control socket of this configuration folder lives, and the folders passed over.
struct SocketPlace {
  std::optional<std::filesystem::path> socket;  // nothing: no folder can be trusted with it
  std::vector<std::string> refused;             // each folder passed over, with the reason
};

// The runtime folder ($XDG_RUNTIME_DIR/com.ombrix.desktop, $XDG_RUNTIME_DIR being this user's
// alone) when it can be trusted, else the configuration folder, else none: a folder another user
// owns or may write in could hand our clients a socket of theirs. The instance and its clients
// choose alike. Fails only when the configuration folder is unknown.
Result<SocketPlace> control_socket_place();

// Whether the JSON text nests arrays and objects at most `limit` deep (brackets inside strings
// do not count). Deeper text is refused before it is parsed.
bool json_nesting_within(std::string_view text, std::size_t limit);

struct ServerLimits {
  std::size_t max_line = 1024 * 1024;
  std::size_t max_depth = 64;
  std::size_t max_connections = 32;
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds heartbeat{5'000};
};

class ControlServer {
 public:
  ControlServer(commands::Dispatcher& dispatcher, runtime::EventHub& events,
                std::function<void()> on_show, ServerLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds the socket and starts accepting. The folder must be this user's and closed to others
  // (made so when missing). A socket file that no process answers on is replaced; one that
  // answers is left alone and start fails ("une instance répond déjà sur {}").
  Status start(const std::filesystem::path& socket_path);
  void stop();

 private:
  struct Connection;
  void accept_loop(std::stop_token stop);
  void serve(std::stop_token stop, Connection& connection);
  void serve_events(std::stop_token stop, Connection& connection);
  void reap_finished();
  std::size_t open_connections();

  commands::Dispatcher& dispatcher_;
  runtime::EventHub& events_;
  std::function<void()> on_show_;
  ServerLimits limits_;
  std::filesystem::path socket_path_;
  dev_t socket_device_ = 0;  // the bound socket file, so that stop() never unlinks another's
  ino_t socket_inode_ = 0;
  int listen_fd_ = -1;
  std::jthread accept_thread_;
  std::mutex connections_mutex_;  // guards connections_
  std::list<std::unique_ptr<Connection>> connections_;
};

// Client side. connect() fails when no instance listens at that path, and with WrongOwner when
// the process that answers there is another user's: nothing is sent to it.
class ControlClient {
 public:
  static Result<ControlClient> connect(const std::filesystem::path& socket_path);
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&&) = delete;
  ~ControlClient();

  Status send_line(const std::string& line);
  // The next line from the instance, or an error when it closed the connection ("l'instance a
  // fermé la connexion") or sent nothing for `limit` ("l'instance ne répond pas (rien reçu en
  // {} s)").
  Result<std::string> read_line(std::chrono::milliseconds limit);
  // The next line, waiting as long as it takes (the events stream).
  Result<std::string> read_line();

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace ombrix::cli
