// A raw connection to a Unix socket (the control socket), as any local program of the user could
// open one: it sends bytes as given and reads the answers line by line or to the end. Reads give
// up after 30 s, a safety net against a peer that never answers, not a timing expectation.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::testing {

class RawSocketClient {
 public:
  explicit RawSocketClient(const std::string& path);
  ~RawSocketClient();
  RawSocketClient(const RawSocketClient&) = delete;
  RawSocketClient& operator=(const RawSocketClient&) = delete;

  bool connected() const { return connected_; }
  // Sends every byte; false when the peer closed the connection first.
  bool send_text(std::string_view bytes) const;
  // One line, without its line feed; empty when the connection ended first.
  std::string read_line();
  // Everything until the peer closes the connection (or the safety net).
  std::string read_all();
  // Whether the peer closed the connection (reading gives end of file).
  bool closed_by_peer() const;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;  // read and not yet handed out
};

}  // namespace ombrix::testing
