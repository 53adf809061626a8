#pragma once

// Threads started for work that nobody waits for (report uploads), joined
// when the group goes away so none outlives what it uses.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "utils/thread.h"

namespace utils {

class TaskGroup {
 public:
  explicit TaskGroup(size_t stack_bytes = kWorkerStackBytes) : stack_bytes_(stack_bytes) {}
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. Finished threads are reaped here, so a
  // long-lived group holds only the tasks still running. Throws
  // std::system_error when no thread can be made; the group stays usable
  // and every thread it had is still joined.
  void Spawn(std::function<void()> fn);
  // Waits for every task started so far.
  void JoinAll();

  // The stack size of threads started from now on.
  void SetStackBytes(size_t stack_bytes) { stack_bytes_ = stack_bytes; }

 private:
  struct Task {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::atomic<size_t> stack_bytes_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace utils
