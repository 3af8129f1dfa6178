/*
 * Wraps one Unix stream socket with a 30 s receive time-out. send_text loops until every byte is
 * sent, and read_line and read_all share buffer_ so bytes read earlier are handed out first.
 */
#include "support/raw_socket_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ombrix::testing {

RawSocketClient::RawSocketClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A recv with no data for 30 s fails, ending read_line with an empty string and read_all with
  // what it has.
  timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path longer than sun_path less one byte is cut; the zeroed address keeps the terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawSocketClient::~RawSocketClient() { ::close(fd_); }

bool RawSocketClient::send_text(std::string_view bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawSocketClient::read_line() {
  char c;
  while (buffer_.find('\n') == std::string::npos) {
    // Reads byte by byte, so nothing past the line feed is taken from the socket.
    if (::recv(fd_, &c, 1, 0) != 1) return {};
    buffer_.push_back(c);
  }
  std::string line = buffer_.substr(0, buffer_.find('\n'));
  buffer_.erase(0, line.size() + 1);
  return line;
}

std::string RawSocketClient::read_all() {
  std::string received = std::move(buffer_);
  buffer_.clear();
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

// Consumes one byte if the peer sent any; 0 means end of file.
bool RawSocketClient::closed_by_peer() const {
  char c;
  return ::recv(fd_, &c, 1, 0) == 0;
}

}  // namespace ombrix::testing
