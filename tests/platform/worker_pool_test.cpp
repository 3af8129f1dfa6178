/*
 * Checks three behaviours of runtime::WorkerPool. wait_idle also waits for tasks that running
 * tasks submit, stop lets a running task finish and then submit returns false, and a task that
 * throws leaves its worker able to run the next task.
 */
#include "runtime/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(WorkerPool, WaitIdleCoversTasksQueuedByTasks) {
  runtime::WorkerPool pool("test", 2);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      pool.submit([&] { done += 10; });
      done += 1;
    }));
  }
  pool.wait_idle();
  // There are 10 outer tasks, each adding 1 and queuing one task that adds 10, so 10 + 100 = 110
  // only if wait_idle covered the inner tasks too.
  EXPECT_EQ(done.load(), 110);
}

TEST(WorkerPool, StopLetsRunningTaskFinishAndRefusesNewOnes) {
  runtime::WorkerPool pool("test", 1);
  std::promise<void> started;
  std::atomic<bool> finished{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(pool.submit([&, released] {
    started.set_value();
    released.wait();
    finished = true;
  }));
  started.get_future().wait();
  // stop runs on its own thread so the task can be released while stop is under way; finished is
  // read only after join, so it shows stop did not return before the task ended.
  std::thread stopper([&] { pool.stop(); });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(WorkerPool, ExceptionInTaskDoesNotKillTheWorker) {
  runtime::WorkerPool pool("test", 1);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boum"); }));
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  pool.wait_idle();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace ombrix
