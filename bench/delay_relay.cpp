#include "delay_relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <optional>
#include <string>

#include "support/loopback_socket.hpp"

namespace ombrix::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 256 * 1024;
// Bytes a direction holds at most before it stops reading: bounds the relay's memory, and
// limits throughput only above kMaxQueued per delay (6.4 GB/s at 10 ms).
constexpr std::size_t kMaxQueued = 64u << 20;

// A chunk of bytes and the time it is to be written on; no bytes: the end of the stream.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a connection: what is read from `from` is written to `to` once due.
struct Direction {
  Direction(int from_fd, int to_fd) : from(from_fd), to(to_fd) {}

  int from;
  int to;
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  std::size_t sent = 0;    // bytes of queue.front() already written
  bool read_done = false;  // the end of the stream (or an error) was read from `from`
  bool done = false;       // the end was passed on to `to`, or `to` failed

  bool wants_read() const { return !read_done && queued < kMaxQueued; }
  bool has_due(Clock::time_point now) const {
    return !done && !queue.empty() && queue.front().due <= now;
  }
};

// Chunks are written as soon as they are due: Nagle's wait would add a delay of its own.
void set_no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

void read_some(Direction& direction, std::string& buffer, std::chrono::milliseconds delay) {
  const ssize_t got = ::recv(direction.from, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got < 0 && would_block()) return;
  const Clock::time_point due = Clock::now() + delay;
  if (got <= 0) {
    direction.read_done = true;
    direction.queue.push_back({due, {}});
    return;
  }
  direction.queue.push_back({due, buffer.substr(0, static_cast<std::size_t>(got))});
  direction.queued += static_cast<std::size_t>(got);
}

// Stops the direction when its destination can no longer be written to: what is queued is
// dropped and nothing more is read from its source.
void fail(Direction& direction) {
  direction.done = true;
  direction.read_done = true;
  direction.queue.clear();
  direction.queued = 0;
  ::shutdown(direction.from, SHUT_RD);
}

void write_due(Direction& direction, Clock::time_point now) {
  while (direction.has_due(now)) {
    Chunk& head = direction.queue.front();
    if (head.bytes.empty()) {
      ::shutdown(direction.to, SHUT_WR);
      direction.done = true;
      direction.queue.clear();
      return;
    }
    const ssize_t sent = ::send(direction.to, head.bytes.data() + direction.sent,
                                head.bytes.size() - direction.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (!would_block()) fail(direction);
      return;
    }
    direction.sent += static_cast<std::size_t>(sent);
    if (direction.sent == head.bytes.size()) {
      direction.queued -= head.bytes.size();
      direction.queue.pop_front();
      direction.sent = 0;
    }
  }
}

// The time until the first chunk not yet due is, or nothing (poll without end).
std::optional<Clock::duration> next_due(const Direction& a, const Direction& b,
                                        Clock::time_point now) {
  std::optional<Clock::duration> wait;
  for (const Direction* direction : {&a, &b}) {
    if (direction->done || direction->queue.empty() || direction->queue.front().due <= now)
      continue;
    const Clock::duration left = direction->queue.front().due - now;
    if (!wait || left < *wait) wait = left;
  }
  return wait;
}

}  // namespace

DelayRelay::DelayRelay(int server_port, std::chrono::milliseconds delay)
    : server_port_(server_port), delay_(delay) {
  listener_ = ombrix::testing::listen_loopback(64, port_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  if (port_ != 0 && stop_pipe_[0] >= 0)
    acceptor_ = std::thread([this] { accept_loop(); });
  else
    port_ = 0;
}

DelayRelay::~DelayRelay() {
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (const std::unique_ptr<Connection>& connection : connections_) connection->thread.join();
  if (listener_ >= 0) ::close(listener_);
  if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
  if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);
}

void DelayRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    join_finished();
    auto connection = std::make_unique<Connection>();
    Connection* running = connection.get();
    connection->thread = std::thread([this, running, client] {
      relay(client);
      running->finished = true;
    });
    connections_.push_back(std::move(connection));
  }
}

void DelayRelay::join_finished() {
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& connection) {
    if (!connection->finished) return false;
    connection->thread.join();
    return true;
  });
}

// One connection, both directions in one poll loop: reads whatever arrives (while a direction
// holds less than kMaxQueued), writes each chunk once due, and sleeps in poll until the next
// chunk falls due or a socket is ready. Ends when both directions have passed their end of
// stream on (or failed), or when the relay stops.
void DelayRelay::relay(int client) const {
  const int server = ombrix::testing::connect_loopback(server_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  set_no_delay(client);
  set_no_delay(server);
  Direction up(client, server);
  Direction down(server, client);
  std::string buffer(kReadSize, '\0');
  while (!(up.done && down.done)) {
    const Clock::time_point now = Clock::now();
    const short client_events =
        static_cast<short>((up.wants_read() ? POLLIN : 0) | (down.has_due(now) ? POLLOUT : 0));
    const short server_events =
        static_cast<short>((down.wants_read() ? POLLIN : 0) | (up.has_due(now) ? POLLOUT : 0));
    // A socket with nothing wanted of it is left out: its hang-up would wake poll for nothing.
    pollfd fds[3] = {{stop_pipe_[0], POLLIN, 0},
                     {client_events != 0 ? client : -1, client_events, 0},
                     {server_events != 0 ? server : -1, server_events, 0}};
    timespec timeout{};
    const std::optional<Clock::duration> wait = next_due(up, down, now);
    if (wait) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    if (::ppoll(fds, 3, wait ? &timeout : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if ((fds[1].revents & kReadable) != 0 && up.wants_read()) read_some(up, buffer, delay_);
    if ((fds[2].revents & kReadable) != 0 && down.wants_read()) read_some(down, buffer, delay_);
    const Clock::time_point after = Clock::now();
    write_due(up, after);
    write_due(down, after);
  }
  ::close(server);
  ::close(client);
}

}  // namespace ombrix::bench
