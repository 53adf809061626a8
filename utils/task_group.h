#pragma once

// Threads started for work that nobody waits for (report uploads), joined
// when the group goes away so none outlives what it uses.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace utils {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. Finished threads are reaped here, so a
  // long-lived group holds only the tasks still running.
  void Spawn(std::function<void()> fn);
  // Waits for every task started so far.
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace utils
