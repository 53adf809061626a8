/*
 * Tests a queue that runs posted tasks on one added worker thread and, while a task runs, keeps
 * only the newest posted task waiting. A Gate blocks each task body until it is opened and records
 * the order in which tasks started. Each test can therefore hold the worker busy, post more tasks,
 * and check what the queue holds and what finally ran.
 */
#include "utils/latest_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// A task body held until released, recording which task ran.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> ran;
  void Pass(int id) {
    std::unique_lock lock(mu);
    ran.push_back(id);
    // The id is recorded before waiting, so polling Ran() tells a test that the task has started
    // and now holds the worker.
    cv.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::vector<int> Ran() {
    std::lock_guard lock(mu);
    return ran;
  }
};

TEST(LatestTaskQueue, ABurstHoldsOneRunningAndTheNewestWaiting) {
  Gate gate;
  utils::LatestTaskQueue queue;
  const std::size_t threads_before = testing_support::ThreadsOfProcess();
  queue.Post([&gate] { gate.Pass(0); });
  ASSERT_TRUE(testing_support::WaitFor([&] { return gate.Ran().size() == 1; }));
  for (int i = 1; i <= 600; ++i) {
    queue.Post([&gate, i] { gate.Pass(i); });
    ASSERT_LE(queue.Held(), 2u);
  }
  EXPECT_EQ(queue.Held(), 2u);
  // All 601 posts together add exactly one thread to the process.
  EXPECT_EQ(testing_support::ThreadsOfProcess(), threads_before + 1);
  gate.Open();
  ASSERT_TRUE(testing_support::WaitFor([&] { return queue.Held() == 0; }));
  // Each of tasks 1 to 599 was displaced by a newer post while task 0 held the worker, so only the
  // first and the last ran.
  EXPECT_EQ(gate.Ran(), (std::vector<int>{0, 600}));
}

TEST(LatestTaskQueue, StopDropsTheWaitingTaskAndRefusesLaterOnes) {
  Gate gate;
  std::atomic<int> later{0};
  utils::LatestTaskQueue queue;
  queue.Post([&gate] { gate.Pass(0); });
  ASSERT_TRUE(testing_support::WaitFor([&] { return gate.Ran().size() == 1; }));
  queue.Post([&later] { ++later; });
  std::thread stopper([&queue] { queue.Stop(); });
  // Stop has dropped the waiting task once only the running one is held.
  ASSERT_TRUE(testing_support::WaitFor([&] { return queue.Held() == 1; }));
  gate.Open();
  stopper.join();
  queue.Post([&later] { ++later; });
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(queue.Held(), 0u);
}

}  // namespace
