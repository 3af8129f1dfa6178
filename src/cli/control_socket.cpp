#include "cli/control_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "files/private_folder.hpp"
#include "platform/folders.hpp"

namespace ombrix::cli {
namespace {

constexpr std::size_t kMaxQueuedEvents = 4096;

// One event line waiting for a listener that reads slowly.
struct QueuedEvent {
  std::string line;
  bool droppable;  // a progress record, which a later one of its kind supersedes
};

bool superseded_later(std::string_view event) {
  return event == "sync:progress" || event == "sync:pass";
}

// A listener that does not read loses events rather than holding memory: the oldest progress
// record first, since a later one says more, and only when there is none the oldest event.
// Statuses and activity thus survive any burst of progress.
void make_room(std::deque<QueuedEvent>& queue) {
  auto progress = std::find_if(queue.begin(), queue.end(),
                               [](const QueuedEvent& queued) { return queued.droppable; });
  queue.erase(progress != queue.end() ? progress : queue.begin());
}
constexpr int kPollMillis = 200;

std::string errno_text() { return std::strerror(errno); }

// A client that cannot reach the running instance: a sentence for the person, the system call,
// the socket and the errno in the detail.
AppError unreachable_instance(const char* call, const std::filesystem::path& socket_path,
                              int error) {
  return AppError::other("Impossible de joindre Ombrix en cours d'exécution.")
      .with_detail(std::string(call) + " " + socket_path.string() + " : " + errno_detail(error));
}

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

enum class ReadOutcome { Line, Closed, TooLong, Idle, Stopped };

// What read_line_from may wait for: a stop request (seen every kPollMillis), a time without any
// byte after which it gives up, and the longest line it accepts.
struct ReadLimits {
  const std::stop_token* stop = nullptr;
  std::optional<std::chrono::milliseconds> idle;
  std::size_t max_line = std::numeric_limits<std::size_t>::max();
};

// Reads up to the next newline into `line`; the bytes after it stay in `buffer`.
ReadOutcome read_line_from(int fd, std::string& buffer, std::string& line,
                           const ReadLimits& limits) {
  auto last_byte = std::chrono::steady_clock::now();
  while (true) {
    if (auto newline = buffer.find('\n'); newline != std::string::npos) {
      if (newline > limits.max_line) return ReadOutcome::TooLong;
      line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      // A long line's room is not kept for the rest of the connection.
      if (buffer.empty()) std::string().swap(buffer);
      return ReadOutcome::Line;
    }
    if (buffer.size() > limits.max_line) return ReadOutcome::TooLong;
    if (limits.stop != nullptr && limits.stop->stop_requested()) return ReadOutcome::Stopped;
    int wait = -1;
    if (limits.stop != nullptr) wait = kPollMillis;
    if (limits.idle) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          last_byte + *limits.idle - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadOutcome::Idle;
      wait = wait < 0 ? static_cast<int>(left.count())
                      : std::min<int>(wait, static_cast<int>(left.count()));
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, wait);
    if (ready < 0 && errno != EINTR) return ReadOutcome::Closed;
    if (ready <= 0) continue;
    // A line is refused as soon as it passes the limit: a flood costs at most one line and one
    // chunk of memory per connection.
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadOutcome::Closed;
    buffer.append(chunk, static_cast<std::size_t>(n));
    last_byte = std::chrono::steady_clock::now();
  }
}

void send_refusal(int fd, std::string_view reason) {
  commands::Json reply = commands::Json::object();
  reply["refused"] = std::string(reason);
  send_all(fd, reply.dump() + "\n");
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

std::filesystem::path control_socket_path(const std::filesystem::path& runtime_dir,
                                          const std::filesystem::path& config_dir) {
  const std::string key = config_dir.lexically_normal().string();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "control-";
  for (int i = 0; i < 8; ++i) {
    name.push_back(kDigits[digest[i] >> 4]);
    name.push_back(kDigits[digest[i] & 0x0f]);
  }
  return runtime_dir / (name + ".sock");
}

Result<SocketPlace> control_socket_place() {
  auto config = platform::config_dir();
  if (!config) return config.error();
  std::vector<std::filesystem::path> candidates;
  if (auto runtime = platform::runtime_dir(); runtime && *runtime != *config)
    candidates.push_back(*runtime);
  candidates.push_back(*config);
  SocketPlace place;
  for (const auto& folder : candidates) {
    std::string why;
    if (folder != *config) {
      // The runtime folder's own parent must be this user's alone too: whoever may write there
      // may put a folder of theirs in place of ours.
      const auto parent = files::folder_trust(folder.parent_path());
      why = parent.missing ? folder.parent_path().string() + " n'existe pas" : parent.reason;
    }
    if (why.empty()) why = files::folder_trust(folder).reason;
    if (why.empty()) {
      place.socket = control_socket_path(folder, *config);
      return place;
    }
    place.refused.push_back(std::move(why));
  }
  return place;
}

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

struct ControlServer::Connection {
  int fd = -1;
  std::atomic<bool> finished{false};
  std::jthread thread;
};

ControlServer::ControlServer(commands::Dispatcher& dispatcher, runtime::EventHub& events,
                             std::function<void()> on_show, ServerLimits limits)
    : dispatcher_(dispatcher), events_(events), on_show_(std::move(on_show)), limits_(limits) {}

ControlServer::~ControlServer() { stop(); }

Status ControlServer::start(const std::filesystem::path& socket_path) {
  const auto folder = socket_path.parent_path();
  if (auto made = files::make_private_folder(folder); !made) return made.error();
  if (auto trust = files::folder_trust(folder); !trust.reason.empty())
    return AppError::other("socket de contrôle refusé : " + trust.reason);

  sockaddr_un address{};
  if (!fill_address(socket_path, address))
    return AppError::other("chemin de socket trop long : " + socket_path.string());
  // A socket file that still answers belongs to a running instance (of another configuration
  // folder whose name gave the same socket, or of a program started with other folders): it is
  // never taken away from it. One that does not answer was left by a process that is gone.
  if (auto running = ControlClient::connect(socket_path); running) {
    return AppError::other("une instance répond déjà sur " + socket_path.string());
  } else if (running.error().kind() == ErrorKind::WrongOwner) {
    return running.error();
  }

  // The socket is bound in a fresh folder that only this user may enter, narrowed to 0600 there
  // and then moved in place: it never shows at its path with wider rights, and the process's
  // umask, which every thread shares, is left alone.
  std::string staging_name = (folder / ".bind-XXXXXX").string();
  if (::mkdtemp(staging_name.data()) == nullptr)
    return AppError::other("création dans " + folder.string() + " : " + errno_text());
  const std::filesystem::path staging(staging_name);
  const std::filesystem::path staged = staging / "s";
  sockaddr_un staged_address{};
  if (!fill_address(staged, staged_address)) {
    ::rmdir(staging.c_str());
    return AppError::other("chemin de socket trop long : " + staged.string());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const std::string reason = errno_text();
    ::rmdir(staging.c_str());
    return AppError::other("socket de contrôle : " + reason);
  }
  const bool placed =
      ::bind(fd, reinterpret_cast<sockaddr*>(&staged_address), sizeof staged_address) == 0 &&
      ::chmod(staged.c_str(), 0600) == 0 && ::listen(fd, 16) == 0 &&
      ::rename(staged.c_str(), socket_path.c_str()) == 0;
  const std::string reason = placed ? std::string() : errno_text();
  ::unlink(staged.c_str());
  ::rmdir(staging.c_str());
  struct stat bound_file {};
  if (!placed || ::lstat(socket_path.c_str(), &bound_file) != 0) {
    ::close(fd);
    return AppError::other("socket de contrôle " + socket_path.string() + " : " +
                           (placed ? errno_text() : reason));
  }
  socket_device_ = bound_file.st_dev;
  socket_inode_ = bound_file.st_ino;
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
  // Only our own socket file: another instance may have replaced a file taken for stale.
  struct stat current {};
  if (::lstat(socket_path_.c_str(), &current) == 0 && current.st_dev == socket_device_ &&
      current.st_ino == socket_inode_)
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
  // The buffers of a flood of large requests were freed: give the memory back to the system
  // rather than keep it in the allocator's arenas.
  if (!finished.empty()) ::malloc_trim(0);
}

std::size_t ControlServer::open_connections() {
  std::scoped_lock lock(connections_mutex_);
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(),
                    [](const auto& connection) { return !connection->finished; }));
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
    if (open_connections() >= limits_.max_connections) {
      // Told at once, without waiting on a peer that may not read.
      const std::string refusal = R"({"refused":"trop de connexions ouvertes"})"
                                  "\n";
      (void)!::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      log::warning(log::kCli, "connexion de contrôle refusée : {} connexions ouvertes",
                   limits_.max_connections);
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
  const ReadLimits read_limits{&stop, limits_.idle, limits_.max_line};
  while (true) {
    const ReadOutcome read = read_line_from(connection.fd, buffer, line, read_limits);
    if (read == ReadOutcome::TooLong) {
      send_refusal(connection.fd, "requête trop longue");
      return;
    }
    if (read == ReadOutcome::Idle) {
      send_refusal(connection.fd, "connexion inactive fermée");
      return;
    }
    if (read != ReadOutcome::Line) return;
    if (!json_nesting_within(line, limits_.max_depth)) {
      send_refusal(connection.fd, "requête trop imbriquée");
      continue;
    }
    auto request = commands::Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      send_all(connection.fd, R"({"refused":"requête illisible"})"
                              "\n");
      continue;
    }
    if (request.contains("events")) {
      serve_events(stop, connection);
      return;
    }
    if (request.contains("show")) {
      if (on_show_) on_show_();
      send_all(connection.fd, R"({"shown":true})"
                              "\n");
      continue;
    }
    auto name = request.find("call");
    if (name == request.end() || !name->is_string()) {
      send_all(connection.fd, R"({"refused":"requête inconnue"})"
                              "\n");
      continue;
    }
    commands::Json args = request.value("args", commands::Json::object());
    auto promise = std::make_shared<std::promise<commands::CommandOutcome>>();
    auto answered = promise->get_future();
    dispatcher_.dispatch(
        name->get<std::string>(), std::move(args),
        [promise](commands::CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
    // Wait for the command with an eye on stop: a long command must not hold up shutdown. The
    // caller hears that it is still running now and then.
    auto next_heartbeat = std::chrono::steady_clock::now() + limits_.heartbeat;
    while (answered.wait_for(std::chrono::milliseconds(kPollMillis)) != std::future_status::ready) {
      if (stop.stop_requested()) return;
      if (std::chrono::steady_clock::now() >= next_heartbeat) {
        if (!send_all(connection.fd, R"({"pending":true})"
                                     "\n"))
          return;
        next_heartbeat += limits_.heartbeat;
      }
    }
    if (!send_all(connection.fd, outcome_to_json(answered.get()).dump() + "\n")) return;
  }
}

void ControlServer::serve_events(std::stop_token stop, Connection& connection) {
  std::mutex mutex;  // guards queue
  std::condition_variable_any ready;
  std::deque<QueuedEvent> queue;
  const int id =
      events_.subscribe([&](std::string_view event, const nlohmann::ordered_json& payload) {
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["event"] = std::string(event);
        line["payload"] = payload;
        {
          std::scoped_lock lock(mutex);
          if (queue.size() >= kMaxQueuedEvents) make_room(queue);
          queue.push_back(QueuedEvent{line.dump() + "\n", superseded_later(event)});
        }
        ready.notify_one();
      });
  bool open = send_all(connection.fd, R"({"subscribed":true})"
                                      "\n");
  while (open && !stop.stop_requested()) {
    std::deque<QueuedEvent> batch;
    {
      std::unique_lock lock(mutex);
      ready.wait_for(lock, stop, std::chrono::milliseconds(kPollMillis),
                     [&] { return !queue.empty(); });
      batch.swap(queue);
    }
    for (const auto& queued : batch) open = open && send_all(connection.fd, queued.line);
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
  if (fd < 0) return unreachable_instance("socket", socket_path, errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return unreachable_instance("connect", socket_path, error);
  }
  // Before a byte goes out (a call may carry a token): the process that answers must be this
  // user's. Another user's socket in its place is refused.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    const int error = errno;
    ::close(fd);
    return unreachable_instance("SO_PEERCRED", socket_path, error);
  }
  if (peer.uid != ::geteuid()) {
    ::close(fd);
    return AppError::wrong_owner(fmt::format(
        "le socket {} est tenu par un autre utilisateur (uid {}) : rien ne lui est envoyé. "
        "Arrêtez ce programme ou supprimez ce fichier, puis relancez Ombrix.",
        socket_path.string(), peer.uid));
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
  if (!send_all(fd_, line + "\n"))
    return AppError::other("La demande n'a pas pu être envoyée à Ombrix en cours.")
        .with_detail("write : " + errno_detail(errno));
  return ok();
}

Result<std::string> ControlClient::read_line(std::chrono::milliseconds limit) {
  std::string line;
  ReadLimits limits;
  limits.idle = limit;
  switch (read_line_from(fd_, buffer_, line, limits)) {
    case ReadOutcome::Line:
      return line;
    case ReadOutcome::Idle:
      return AppError::other(fmt::format("l'instance ne répond pas (rien reçu en {} s)",
                                         std::chrono::ceil<std::chrono::seconds>(limit).count()));
    default:
      return AppError::other("l'instance a fermé la connexion");
  }
}

Result<std::string> ControlClient::read_line() {
  std::string line;
  if (read_line_from(fd_, buffer_, line, ReadLimits{}) != ReadOutcome::Line)
    return AppError::other("l'instance a fermé la connexion");
  return line;
}

}  // namespace ombrix::cli
