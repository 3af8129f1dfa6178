// A scripted HTTP/1.1 server on a free loopback port, for tests of the HTTP layer: it records
// every request (method, target, headers, body) and answers with the raw bytes a test function
// returns. Unlike an HTTP library's server it accepts any method (PROPFIND, MKCOL, MOVE) and can
// answer anything, malformed or cut short. Started in the constructor; stopped and joined in the
// destructor. The answer function runs on the server's thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ombrix::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, ignoring case.
  std::optional<std::string> header(const std::string& name) const;
};

class ScriptServer {
 public:
  // Returns the raw answer. The connection is closed after the answer when it contains
  // "Connection: close" (so an answer can also be cut short on purpose).
  using Answer = std::function<std::string(const RecordedRequest&)>;

  explicit ScriptServer(Answer answer);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  std::vector<RecordedRequest> requests() const;
  // How many connections were accepted so far.
  int connections() const { return connections_.load(); }

  // A complete answer with a Content-Length body.
  static std::string response(int status, const std::string& reason,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = {});

 private:
  void serve(std::stop_token stop);
  void handle_connection(int fd, const std::stop_token& stop);

  Answer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<RecordedRequest> requests_;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

}  // namespace ombrix::testing
