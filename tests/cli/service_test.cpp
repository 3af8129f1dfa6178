// `ombrix --headless` under a service manager: the notification socket that systemd hands to a
// Type=notify service (NOTIFY_SOCKET) receives READY=1 once the control socket answers and
// STOPPING=1 when SIGTERM ends the instance.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next message, or an empty string when none came before the deadline.
  std::string next(std::chrono::seconds within = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) return std::string(buffer, static_cast<std::size_t>(got));
    }
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManager, ReadyOnceTheSocketListensAndStoppingOnSigterm) {
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  const std::string control = testing::control_socket();
  NotifySocket notify(root + "/notify.sock");
  ASSERT_TRUE(notify.bound());

  testing::BackgroundProcess instance({testing::ombrix_executable(), "--headless"},
                                      root + "/headless.log",
                                      {{"NOTIFY_SOCKET", root + "/notify.sock"}});
  const std::string ready = notify.next();
  ASSERT_EQ(ready, "READY=1") << testing::read_file(root + "/headless.log");
  // Ready means a client can already reach the instance.
  EXPECT_TRUE(std::filesystem::exists(control));
  auto status = testing::run_process({testing::ombrix_executable(), "call", "get_sync_status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;

  EXPECT_EQ(instance.terminate(), 0);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_FALSE(std::filesystem::exists(control));
}

TEST(ServiceManager, WithoutServiceManagerNothingIsSentOrLogged) {
  const std::string root = std::getenv("OMBRIX_TEST_ROOT");
  testing::BackgroundProcess instance({testing::ombrix_executable(), "--headless"},
                                      root + "/plain.log");
  ASSERT_TRUE(testing::wait_for_path(testing::control_socket()));
  EXPECT_EQ(instance.terminate(), 0);
  EXPECT_EQ(testing::read_file(root + "/plain.log").find("gestionnaire de services"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrix
