#pragma once

// A bounded set of threads that run tasks in the order they come. Threads
// start as work arrives (none while the service is idle) and stay until
// Shutdown; what waits for one is bounded where the pool is given a bound.
// Safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "utils/logger.h"
#include "utils/thread.h"

namespace halvard {

class WorkerPool {
 public:
  struct Task {
    std::function<void()> run;     // must not throw
    std::function<void()> refuse;  // called instead of run when the pool closes before it starts
  };
  enum class Submitted { kQueued, kNoThread, kFull, kClosed };

  // max_waiting 0: no bound on the tasks waiting.
  WorkerPool(size_t max_threads, size_t max_waiting, size_t stack_bytes);
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A thread that cannot be started is logged through logger; the task then
  // waits for the threads there are, or, with none, is not taken (kNoThread).
  Submitted Submit(Task task, const utils::Logger& logger);

  // Takes no more work. What waits still runs, or with refuse_waiting is
  // refused here; what runs finishes.
  void Close(bool refuse_waiting);

  // Drops what has not started, waits for what has.
  void Shutdown();

 private:
  void Run();

  const size_t max_;
  const size_t max_waiting_;
  const size_t stack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<utils::Thread> threads_;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace halvard
