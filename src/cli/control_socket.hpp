// The control socket of a running instance: `ombrix call` and `ombrix events` talk to it.
// Protocol: one JSON object per line in each direction.
//   {"call": NAME, "args": {...}}  →  {"answer": ...} | {"error": {code, message}} | {"refused": TEXT}
//   {"events": true}               →  one {"event": NAME, "payload": {...}} line per event
//   {"show": true}                 →  {"shown": true} (asks the instance to show its window)
// Only the same user may connect: the socket is mode 0600 inside a 0700 folder, and each peer's
// credentials are checked. The server owns one accept thread and one thread per connection; stop()
// closes every connection and joins every thread.
#pragma once

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app_error.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/event_hub.hpp"

namespace ombrix::cli {

std::filesystem::path control_socket_path(const std::filesystem::path& runtime_dir);

class ControlServer {
 public:
  ControlServer(commands::Dispatcher& dispatcher, runtime::EventHub& events,
                std::function<void()> on_show);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds the socket (replacing a stale one) and starts accepting.
  Status start(const std::filesystem::path& socket_path);
  void stop();

 private:
  struct Connection;
  void accept_loop(std::stop_token stop);
  void serve(std::stop_token stop, Connection& connection);
  void serve_events(std::stop_token stop, Connection& connection);
  void reap_finished();

  commands::Dispatcher& dispatcher_;
  runtime::EventHub& events_;
  std::function<void()> on_show_;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  std::jthread accept_thread_;
  std::mutex connections_mutex_;  // guards connections_
  std::list<std::unique_ptr<Connection>> connections_;
};

// Client side. connect() fails when no instance listens at that path.
class ControlClient {
 public:
  static Result<ControlClient> connect(const std::filesystem::path& socket_path);
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&&) = delete;
  ~ControlClient();

  Status send_line(const std::string& line);
  // The next line from the instance, or an error when it closed the connection.
  Result<std::string> read_line();

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace ombrix::cli
