#pragma once

// Work where only the newest request matters (report uploads: every upload
// sends the current report): one task runs at a time on one worker thread,
// and at most one more waits; a newer task replaces the one waiting. So a
// burst of requests holds at most two tasks and one thread, however slow
// each task is.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "utils/thread.h"

namespace utils {

class LatestTaskQueue {
 public:
  LatestTaskQueue() = default;
  // Stop().
  ~LatestTaskQueue();
  LatestTaskQueue(const LatestTaskQueue&) = delete;
  LatestTaskQueue& operator=(const LatestTaskQueue&) = delete;

  // Queues task to run after the running one, replacing a task still
  // waiting. The worker thread starts with the first task. Ignored after
  // Stop(). Safe from any thread; throws std::system_error when the worker
  // thread cannot start.
  void Post(std::function<void()> task);

  // Drops the waiting task, refuses later ones and waits for the running
  // task (which the caller ends first when it must not be waited for, e.g.
  // by stopping its child processes). Safe from any thread but a task's own.
  void Stop();

  // Tasks running and waiting now (at most two).
  std::size_t Held();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> pending_;
  bool running_ = false;
  bool stopping_ = false;
  Thread worker_;
};

}  // namespace utils
