/*
 * Implements a loopback HTTP/1.1 test server. The constructor binds a port the kernel chooses and
 * starts a listening thread, which hands each accepted connection to its own thread. Each
 * connection thread reads requests framed by the blank line and Content-Length, records them under
 * the mutex, and sends back whatever the answer callback returns. It keeps doing so until the peer
 * closes, the stop is requested, or an answer contains "Connection: close". Destruction requests
 * the stop, which ends the accept loop and every connection's waits, and joins all threads before
 * the listening socket is closed.
 */
#include "webdav/script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace ombrix::testing {
namespace {

// Waits until the descriptor is readable or the stop is requested (checked every 50 ms).
bool wait_readable(int fd, const std::stop_token& stop) {
  // Polling in 50 ms slices instead of blocking is what lets a stop request end an idle wait.
  // EINTR retries the poll, while any other poll error, or a stop, returns false.
  while (!stop.stop_requested()) {
    pollfd poller{fd, POLLIN, 0};
    const int ready = ::poll(&poller, 1, 50);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a peer that has gone
// away give an error instead of raising SIGPIPE. A result of zero, or an error other than EINTR,
// returns false.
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

}  // namespace

// Linear scan in arrival order, so with duplicate names the earliest one wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::nullopt;
}

ScriptServer::ScriptServer(Answer answer) : answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back the one chosen, which
  // url() then reports.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind");
  }
  port_ = ntohs(address.sin_port);
  // Started last, so serve only runs once the socket is listening and port_ is set.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

ScriptServer::~ScriptServer() {
  // Stopping first ends the accept loop within one poll slice. Joining waits for serve, whose
  // vector of connection threads is destroyed on return and so stops and joins them in turn; no
  // thread still polls the listening socket when it is closed.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string ScriptServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> ScriptServer::requests() const {
  std::scoped_lock lock(mutex_);
  return requests_;
}

std::string ScriptServer::response(int status, const std::string& reason,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

void ScriptServer::serve(std::stop_token stop) {
  std::vector<std::jthread> connections;
  while (wait_readable(listen_fd_, stop)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop goes back to waiting.
    if (fd < 0) continue;
    ++connections_;
    // One thread per connection, so that a connection kept alive by one client never holds up
    // another. They stop with the server's stop token and are joined when `connections` goes.
    connections.emplace_back([this, fd, stop] {
      handle_connection(fd, stop);
      ::close(fd);
    });
  }
}

void ScriptServer::handle_connection(int fd, const std::stop_token& stop) {
  std::string buffer;
  char chunk[65536];
  // Waits on the stop token, then appends whatever one recv gives. It returns false on a stop, an
  // error or the end of the stream, and each of these ends the connection.
  const auto fill = [&]() {
    if (!wait_readable(fd, stop)) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while (true) {
    std::size_t head_end;
    // Reads until the blank line that ends the head. Bytes beyond it stay in buffer as the start
    // of the body or of a pipelined next request.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    RecordedRequest request;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    request.method = request_line.substr(0, first);
    request.target = request_line.substr(first + 1, second - first - 1);
    // Each pass takes the text between consecutive CRLFs after the request line. The last header
    // runs to the end of head, since the blank line was already cut off. Lines without a colon are
    // skipped, and leading spaces of a value are trimmed.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t value_start = colon + 1;
      while (value_start < line.size() && line[value_start] == ' ') ++value_start;
      request.headers.emplace_back(line.substr(0, colon), line.substr(value_start));
    }
    // A client that sent Expect: 100-continue may wait for this interim reply before sending its
    // body, so without it the body read below could stall.
    if (auto expect = request.header("Expect");
        expect && strcasecmp(expect->c_str(), "100-continue") == 0) {
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    // Without Content-Length the body is empty; a value strtoull cannot parse gives 0.
    std::size_t length = 0;
    if (auto value = request.header("Content-Length"))
      length = std::strtoull(value->c_str(), nullptr, 10);
    while (buffer.size() < length) {
      if (!fill()) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    // The answer is produced before the request is recorded, so requests() only lists requests
    // whose answer already exists.
    std::string answer = answer_(request);
    {
      std::scoped_lock lock(mutex_);
      requests_.push_back(std::move(request));
    }
    if (!send_all(fd, answer)) return;
    // The search covers the whole answer, body included.
    if (answer.find("Connection: close") != std::string::npos) return;
  }
}

}  // namespace ombrix::testing
