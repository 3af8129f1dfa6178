// A fixed pool of worker threads that runs submitted tasks in order of submission. Owned by the
// application; stop() (or the destructor) lets running tasks finish, drops queued ones, and joins
// every thread. submit() and wait_idle() are safe from any thread, but a task must not call
// wait_idle() on its own pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::runtime {

class WorkerPool {
 public:
  WorkerPool(std::string name, std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. After stop() the task is dropped and false is returned.
  bool submit(std::function<void()> task);
  // Blocks until no task is queued or running (tasks queued by running tasks included).
  void wait_idle();
  void stop();

 private:
  void run_worker(std::stop_token stop);

  const std::string name_;
  std::mutex mutex_;  // guards queue_, running_, stopped_
  std::condition_variable_any work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;  // constant after construction until stop()
};

}  // namespace ombrix::runtime
