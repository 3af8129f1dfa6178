/*
 * Relays each connection accepted on the loopback listener to the server's port, one thread per
 * connection, copying bytes both ways while applying the two gates. The acceptor thread polls the
 * listener and the stop pipe. Each connection thread polls client, server and stop pipe with a 100
 * ms timeout so that a cut is noticed. hold, release, hold_answer and release_answer change state
 * under mutex_ and wake gate_, on which both waiting points in relay() sleep. The destructor opens
 * the gates, writes to the stop pipe, then joins every thread.
 */
#include "support/gated_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "support/loopback_socket.hpp"

namespace ombrix::testing {
namespace {

// send may write only part of the buffer, hence the loop; MSG_NOSIGNAL makes a closed peer an
// error return rather than a SIGPIPE. False on an error or a zero-byte send; a size of 0 returns
// true at once.
bool send_all(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

}  // namespace

GatedRelay::GatedRelay(int server_port) : server_port_(server_port) {
  listener_ = listen_loopback(16, port_);
  // Without a pipe both ends are marked -1, so the destructor neither writes to nor closes them.
  if (::pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  acceptor_ = std::thread([this] { accept_loop(); });
}

GatedRelay::~GatedRelay() {
  // stopping_ is set before release() notifies gate_, so both wait predicates in relay() see it
  // and return, including one held at an answer's allowance.
  stopping_ = true;
  release();
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  // The acceptor is joined first: once it has returned, no thread can be added to connections_, so
  // the swap below takes every one of them.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(threads_mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  ::close(listener_);
  if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
  if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);
}

void GatedRelay::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void GatedRelay::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  waiting_ = false;
  gate_.notify_all();
}

void GatedRelay::hold_answer(std::string marker, std::size_t allowance) {
  std::lock_guard lock(mutex_);
  answer_marker_ = std::move(marker);
  answer_allowance_ = allowance;
}

void GatedRelay::release_answer() {
  {
    std::lock_guard lock(mutex_);
    answer_marker_.clear();
  }
  answer_held_ = false;
  gate_.notify_all();
}

void GatedRelay::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The stop pipe becomes readable only when the destructor writes to it; a poll error also ends
    // the loop.
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    // While cut, a connection is accepted and closed at once, so the client sees the peer close
    // without an answer.
    if (cut_) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(threads_mutex_);
    connections_.emplace_back([this, client] { relay(client); });
  }
}

void GatedRelay::relay(int client) {
  // When the connect fails, server is -1, the loop is skipped and the client is closed straight
  // away.
  const int server = connect_loopback(server_port_);
  char buffer[16384];
  // The answer being sent on this connection is one to hold part-way; what of it went through.
  bool answer_gated = false;
  std::size_t answer_sent = 0;
  // Wakes every 100 ms to see whether the network was cut.
  constexpr int kCutCheckMs = 100;
  // Testing cut_ on each pass closes connections that are already open within about kCutCheckMs of
  // cut(true).
  while (server >= 0 && !stopping_ && !cut_) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 3, kCutCheckMs);
    if (ready < 0 || (fds[2].revents & POLLIN) != 0) break;
    if (ready == 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      {
        // A request waits at the closed gate (the condition is the gate opening).
        std::unique_lock lock(mutex_);
        // waiting_ is set only when the gate really is closed; release() clears it.
        if (held_) waiting_ = true;
        gate_.wait(lock, [&] { return !held_ || stopping_; });
        if (!answer_marker_.empty() &&
            std::string_view(buffer, static_cast<std::size_t>(got)).find(answer_marker_) !=
                std::string_view::npos) {
          // A matching request restarts the count, so the allowance is measured from this answer's
          // first byte.
          answer_gated = true;
          answer_sent = 0;
        }
      }
      // Bytes are forwarded only after the gate let them through, so the server receives nothing
      // while held_ is set.
      if (!send_all(server, buffer, got)) break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      ssize_t first = got;
      if (answer_gated) {
        std::unique_lock lock(mutex_);
        // An empty marker means release_answer() ran, so this connection stops counting.
        if (answer_marker_.empty()) {
          answer_gated = false;
        } else {
          // Example: allowance 1000, 800 already sent, got 500: room is 200, first is 200, and the
          // remaining 300 wait below.
          const std::size_t room =
              answer_allowance_ > answer_sent ? answer_allowance_ - answer_sent : 0;
          first = std::min(got, static_cast<ssize_t>(room));
          answer_sent += static_cast<std::size_t>(first);
        }
      }
      if (!send_all(client, buffer, first)) break;
      if (first < got) {
        {
          // The rest waits for the answer's gate to open (the condition is its release).
          std::unique_lock lock(mutex_);
          answer_held_ = true;
          gate_.wait(lock, [&] { return answer_marker_.empty() || stopping_; });
          answer_gated = false;
        }
        // After the release, the held rest goes out in one piece, and later reads on this
        // connection are no longer gated.
        if (!send_all(client, buffer + first, got - first)) break;
      }
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace ombrix::testing
