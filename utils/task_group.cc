#include "utils/task_group.h"

namespace utils {

void TaskGroup::Spawn(std::function<void()> fn) {
  // Reap first: the finished threads are joined whatever happens next (a
  // utils::Thread joins when destroyed), so a failed start below cannot
  // leave a joinable thread behind.
  std::list<Task> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  finished.clear();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Thread thread(stack_bytes_.load(), [fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.push_back({std::move(thread), std::move(done)});
}

void TaskGroup::JoinAll() {
  std::list<Task> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.join();
}

}  // namespace utils
