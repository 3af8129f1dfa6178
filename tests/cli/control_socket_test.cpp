// The control socket's server in this process, with its limits made small: idle connections, a
// socket that another instance still answers on, and the nesting check.
#include "cli/control_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "support/app_fixture.hpp"

namespace ombrix::cli {
namespace {

using namespace std::chrono_literals;

// A connection that sends raw bytes and reads the answers line by line.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};  // a safety net against a server that never answers
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send_text(const std::string& bytes) const {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Everything until the server closes the connection (or the safety net).
  std::string read_all() const {
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(n));
    return received;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ControlServerTest : public ::testing::Test {
 protected:
  std::filesystem::path socket_path() const { return app_.dir() / "run" / "control.sock"; }
  testing::AppFixture app_;
};

TEST_F(ControlServerTest, ClosesAConnectionLeftIdleBeforeItsRequestEnds) {
  ServerLimits limits;
  limits.idle = 200ms;
  ControlServer server(app_.dispatcher(), app_.hub(), nullptr, limits);
  ASSERT_TRUE(server.start(socket_path()));
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {{"nothing sent", ""}, {"half a request", R"({"call": "get_sync_)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(socket_path());
    ASSERT_TRUE(client.connected());
    client.send_text(c.sent);
    EXPECT_EQ(client.read_all(), "{\"refused\":\"connexion inactive fermée\"}\n");
  }
  // A client that finishes its request in time is answered.
  RawClient client(socket_path());
  client.send_text("{\"call\": \"get_sync_status\"}\n");
  EXPECT_NE(client.read_all().find("\"answer\""), std::string::npos);
  server.stop();
}

TEST_F(ControlServerTest, NeverTakesTheSocketOfAServerThatAnswers) {
  ControlServer first(app_.dispatcher(), app_.hub(), nullptr);
  ASSERT_TRUE(first.start(socket_path()));
  ControlServer second(app_.dispatcher(), app_.hub(), nullptr);
  const Status started = second.start(socket_path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "une instance répond déjà sur " + socket_path().string());
  second.stop();
  // The first still answers on its socket.
  auto client = ControlClient::connect(socket_path());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->send_line(R"({"call": "get_sync_status"})"));
  auto line = client->read_line(30s);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_NE(line->find("\"answer\""), std::string::npos);
  first.stop();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(ControlServerTest, ReplacesASocketFileNobodyAnswersOn) {
  std::filesystem::create_directories(socket_path().parent_path());
  {
    // Bound, then closed: the file stays behind with nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ControlServer server(app_.dispatcher(), app_.hub(), nullptr);
  ASSERT_TRUE(server.start(socket_path()));
  EXPECT_TRUE(ControlClient::connect(socket_path()));
  server.stop();
}

TEST(ControlSocketPath, OneSocketPerConfigurationFolder) {
  const std::filesystem::path runtime = "/run/user/1000/com.ombrix.desktop";
  const auto first = control_socket_path(runtime, "/home/lea/.config/com.ombrix.desktop");
  EXPECT_EQ(first.parent_path(), runtime);
  EXPECT_TRUE(
      std::regex_match(first.filename().string(), std::regex("control-[0-9a-f]{16}\\.sock")))
      << first;
  EXPECT_EQ(first, control_socket_path(runtime, "/home/lea/.config/com.ombrix.desktop"));
  EXPECT_NE(first, control_socket_path(runtime, "/home/lea/autre/com.ombrix.desktop"));
}

TEST(ControlSocketNesting, CountsBracketsOutsideStrings) {
  const struct {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {"[[]]", 2, true},
      {R"({"a": "[[[[[[[["})", 1, true},           // brackets in a string do not count
      {R"({"a": "\"[[[[", "b": [[]]})", 3, true},  // an escaped quote does not end the string
      {R"({"a": "\\", "b": [[]]})", 2, false},     // an escaped backslash does not escape the quote
      {std::string(65, '[') + std::string(65, ']'), 64, false},
      {std::string(64, '[') + std::string(64, ']'), 64, true},
      {"]]]][[", 1, false},  // stray closers do not make room
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within);
  }
}

}  // namespace
}  // namespace ombrix::cli
