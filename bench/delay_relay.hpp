// A TCP relay on loopback that delays every byte by a fixed time in each direction, standing in
// for a slow network when the kernel has no netem: each chunk read on one side is written to the
// other `delay` after it arrived, queued so that the delay never limits throughput. Owned by the
// benchmark; serves on threads of its own (one accepting, one per connection), all joined when
// it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace ombrix::bench {

class DelayRelay {
 public:
  // Forwards each connection accepted on 127.0.0.1:port() to 127.0.0.1:server_port.
  DelayRelay(int server_port, std::chrono::milliseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // 0 when the relay could not listen.
  int port() const { return port_; }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished = false;
  };

  void accept_loop();
  void relay(int client) const;
  void join_finished();

  int server_port_;
  std::chrono::milliseconds delay_;
  int port_ = 0;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};  // written once on destruction; every loop polls its read end
  std::thread acceptor_;
  // Touched by the accepting thread only, then by the destructor once that thread is joined.
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace ombrix::bench
