/*
 * Workers take tasks from one shared queue under mutex_; submit queues a task and wakes one
 * worker. Each task counts in running_ while it runs, and whichever worker leaves the queue empty
 * with nothing running wakes wait_idle. stop marks the pool stopped, drops the queue and joins the
 * threads.
 */
#include "runtime/worker_pool.hpp"

#include <exception>

#include "base/log.hpp"

namespace ombrix::runtime {

WorkerPool::WorkerPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this](std::stop_token stop) { run_worker(stop); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> task) {
  {
    std::scoped_lock lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(task));
  }
  work_ready_.notify_one();
  return true;
}

void WorkerPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::stop() {
  {
    std::scoped_lock lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  for (auto& thread : threads_) thread.request_stop();
  work_ready_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  idle_.notify_all();
}

void WorkerPool::run_worker(std::stop_token stop) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // Once stop is requested and the queue is empty (stop cleared it), wait returns false and
      // the worker ends.
      if (!work_ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // A throwing task is logged, so the worker survives and running_ is still decremented below.
    try {
      task();
    } catch (const std::exception& e) {
      log::error(log::kLib, "tâche {} : {}", name_, e.what());
    } catch (...) {
      log::error(log::kLib, "tâche {} : exception inconnue", name_);
    }
    {
      std::scoped_lock lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace ombrix::runtime
