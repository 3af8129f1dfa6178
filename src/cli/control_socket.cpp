#include "cli/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>

#include "log.hpp"

namespace ombrix::cli {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
constexpr std::size_t kMaxQueuedEvents = 4096;
constexpr int kPollMillis = 200;

std::string errno_text() { return std::strerror(errno); }

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the next newline, waiting at most kPollMillis at a time so that `stop` is seen.
// Returns false on end of stream, error, an over-long line, or a stop request.
bool read_line_from(int fd, std::string& buffer, std::string& line, const std::stop_token* stop) {
  while (true) {
    if (auto newline = buffer.find('\n'); newline != std::string::npos) {
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return true;
    }
    if (buffer.size() > kMaxLine) return false;
    if (stop != nullptr) {
      if (stop->stop_requested()) return false;
      pollfd waiting{fd, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, kPollMillis);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

commands::Json outcome_to_json(const commands::CommandOutcome& outcome) {
  commands::Json reply = commands::Json::object();
  switch (outcome.kind) {
    case commands::CommandOutcome::Kind::Answered:
      reply["answer"] = outcome.value;
      break;
    case commands::CommandOutcome::Kind::Failed:
      reply["error"] = outcome.value;
      break;
    case commands::CommandOutcome::Kind::Refused:
      reply["refused"] = outcome.refusal;
      break;
  }
  return reply;
}

}  // namespace

std::filesystem::path control_socket_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / "control.sock";
}

struct ControlServer::Connection {
  int fd = -1;
  std::atomic<bool> finished{false};
  std::jthread thread;
};

ControlServer::ControlServer(commands::Dispatcher& dispatcher, runtime::EventHub& events,
                             std::function<void()> on_show)
    : dispatcher_(dispatcher), events_(events), on_show_(std::move(on_show)) {}

ControlServer::~ControlServer() { stop(); }

Status ControlServer::start(const std::filesystem::path& socket_path) {
  std::error_code ec;
  const auto folder = socket_path.parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) return AppError::other("création de " + folder.string() + " : " + ec.message());
  if (::chmod(folder.c_str(), 0700) != 0)
    return AppError::other("création de " + folder.string() + " : " + errno_text());

  sockaddr_un address{};
  if (!fill_address(socket_path, address))
    return AppError::other("chemin de socket trop long : " + socket_path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return AppError::other("socket de contrôle : " + errno_text());
  // The instance lock is held, so a socket file left here belongs to a process that is gone.
  ::unlink(socket_path.c_str());
  const mode_t previous_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(previous_mask);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    const std::string reason = errno_text();
    ::close(fd);
    return AppError::other("socket de contrôle " + socket_path.string() + " : " + reason);
  }
  listen_fd_ = fd;
  socket_path_ = socket_path;
  accept_thread_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  return ok();
}

void ControlServer::stop() {
  if (listen_fd_ < 0) return;
  accept_thread_.request_stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::scoped_lock lock(connections_mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) {
    connection->thread.request_stop();
    ::shutdown(connection->fd, SHUT_RDWR);
  }
  for (auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
    ::close(connection->fd);
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(socket_path_.c_str());
}

void ControlServer::reap_finished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::scoped_lock lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) {
    if (connection->thread.joinable()) connection->thread.join();
    ::close(connection->fd);
  }
}

void ControlServer::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    reap_finished();
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMillis) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      log::warning(log::kCli, "connexion de contrôle refusée : autre utilisateur");
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection& ref = *connection;
    {
      std::scoped_lock lock(connections_mutex_);
      connections_.push_back(std::move(connection));
    }
    ref.thread = std::jthread([this, &ref](std::stop_token connection_stop) {
      try {
        serve(connection_stop, ref);
      } catch (const std::exception& e) {
        log::error(log::kCli, "connexion de contrôle : {}", e.what());
      } catch (...) {
        log::error(log::kCli, "connexion de contrôle : exception inconnue");
      }
      ref.finished = true;
    });
  }
}

void ControlServer::serve(std::stop_token stop, Connection& connection) {
  std::string buffer;
  std::string line;
  while (read_line_from(connection.fd, buffer, line, &stop)) {
    auto request = commands::Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      send_all(connection.fd, R"({"refused":"requête illisible"})" "\n");
      continue;
    }
    if (request.contains("events")) {
      serve_events(stop, connection);
      return;
    }
    if (request.contains("show")) {
      if (on_show_) on_show_();
      send_all(connection.fd, R"({"shown":true})" "\n");
      continue;
    }
    auto name = request.find("call");
    if (name == request.end() || !name->is_string()) {
      send_all(connection.fd, R"({"refused":"requête inconnue"})" "\n");
      continue;
    }
    commands::Json args = request.value("args", commands::Json::object());
    auto promise = std::make_shared<std::promise<commands::CommandOutcome>>();
    auto answered = promise->get_future();
    dispatcher_.dispatch(name->get<std::string>(), std::move(args),
                         [promise](commands::CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
    // Wait for the command with an eye on stop: a long command must not hold up shutdown.
    while (answered.wait_for(std::chrono::milliseconds(kPollMillis)) != std::future_status::ready) {
      if (stop.stop_requested()) return;
    }
    if (!send_all(connection.fd, outcome_to_json(answered.get()).dump() + "\n")) return;
  }
}

void ControlServer::serve_events(std::stop_token stop, Connection& connection) {
  std::mutex mutex;  // guards queue
  std::condition_variable_any ready;
  std::deque<std::string> queue;
  const int id = events_.subscribe([&](std::string_view event, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    {
      std::scoped_lock lock(mutex);
      // A listener that does not read loses the oldest events rather than holding memory.
      if (queue.size() >= kMaxQueuedEvents) queue.pop_front();
      queue.push_back(line.dump() + "\n");
    }
    ready.notify_one();
  });
  bool open = send_all(connection.fd, R"({"subscribed":true})" "\n");
  while (open && !stop.stop_requested()) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(mutex);
      ready.wait_for(lock, stop, std::chrono::milliseconds(kPollMillis), [&] { return !queue.empty(); });
      batch.swap(queue);
    }
    for (const auto& event_line : batch) open = open && send_all(connection.fd, event_line);
    // A closed peer shows up as a readable socket with nothing to read.
    pollfd waiting{connection.fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) > 0) {
      char byte;
      if (::recv(connection.fd, &byte, 1, MSG_DONTWAIT) == 0) open = false;
    }
  }
  events_.unsubscribe(id);
}

Result<ControlClient> ControlClient::connect(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!fill_address(socket_path, address))
    return AppError::other("chemin de socket trop long : " + socket_path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return AppError::other("socket de contrôle : " + errno_text());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = errno_text();
    ::close(fd);
    return AppError::other("connexion à " + socket_path.string() + " : " + reason);
  }
  return ControlClient(fd);
}

ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status ControlClient::send_line(const std::string& line) {
  if (!send_all(fd_, line + "\n")) return AppError::other("écriture vers l'instance : " + errno_text());
  return ok();
}

Result<std::string> ControlClient::read_line() {
  std::string line;
  if (!read_line_from(fd_, buffer_, line, nullptr))
    return AppError::other("l'instance a fermé la connexion");
  return line;
}

}  // namespace ombrix::cli
