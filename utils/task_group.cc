#include "utils/task_group.h"

#include <atomic>

namespace utils {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  for (auto& t : finished) t.thread.join();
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
