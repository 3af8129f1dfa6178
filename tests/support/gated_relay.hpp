// A TCP relay on loopback in front of a server, with a gate the test closes and opens: while it
// is closed, requests reach the relay but nothing goes on to the server, so the client waits for
// its answers (a pass of the program stays running for as long as the test needs to look at it).
// A second gate holds one answer part-way: a transfer under way that ends only when the test
// says, while every other request goes through. It can also play a network that is down: while
// cut, every connection is closed at once without an answer, open ones included. Serves on
// threads of its own; every public member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::testing {

class GatedRelay {
 public:
  explicit GatedRelay(int server_port);
  ~GatedRelay();
  GatedRelay(const GatedRelay&) = delete;
  GatedRelay& operator=(const GatedRelay&) = delete;

  int port() const { return port_; }
  void hold();
  void release();
  // Whether a client sent something that the closed gate is keeping back.
  bool waiting() const { return waiting_.load(); }
  // Cuts the network (true) or brings it back (false).
  void cut(bool down) { cut_ = down; }

  // Holds the answer to the next requests whose bytes contain `marker` (for example
  // "/grand.bin HTTP/1.1") once `allowance` bytes of it went to the client, until
  // release_answer(); the connection's other direction and every other connection go on.
  void hold_answer(std::string marker, std::size_t allowance);
  void release_answer();
  // Whether an answer is being held at its allowance.
  bool answer_held() const { return answer_held_.load(); }

 private:
  void accept_loop();
  void relay(int client);

  int server_port_;
  int port_ = 0;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mutex_;  // guards held_
  std::condition_variable gate_;
  bool held_ = false;
  std::string answer_marker_;         // guarded by mutex_; empty: no answer is held
  std::size_t answer_allowance_ = 0;  // guarded by mutex_
  std::atomic<bool> waiting_ = false;
  std::atomic<bool> answer_held_ = false;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> cut_ = false;
  std::thread acceptor_;
  std::mutex threads_mutex_;  // guards connections_
  std::vector<std::thread> connections_;
};

}  // namespace ombrix::testing
