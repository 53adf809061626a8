/*
 * Runs posted tasks on one worker thread, started by the first Post, that takes the single pending
 * slot under mu_, runs it with the lock released and sets running_ meanwhile.
 */
#include "utils/latest_task_queue.h"

#include <utility>

namespace utils {

LatestTaskQueue::~LatestTaskQueue() { Stop(); }

void LatestTaskQueue::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (!worker_.joinable()) worker_ = Thread(kWorkerStackBytes, [this] { Work(); });
  // Assigning destroys any task still waiting, so only the newest one runs.
  pending_ = std::move(task);
  cv_.notify_one();
}

void LatestTaskQueue::Stop() {
  Thread worker;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pending_ = nullptr;
    // Moved out under the lock and joined after releasing it, because the worker must relock mu_
    // after its task before it can see stopping_ and return.
    worker = std::move(worker_);
  }
  cv_.notify_one();
  if (worker.joinable()) worker.join();
}

std::size_t LatestTaskQueue::Held() {
  std::lock_guard lock(mu_);
  return (running_ ? 1 : 0) + (pending_ ? 1 : 0);
}

void LatestTaskQueue::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) return;
    std::function<void()> task = std::move(pending_);
    pending_ = nullptr;
    running_ = true;
    lock.unlock();
    task();
    // The task's captures go before the next one starts.
    task = nullptr;
    lock.lock();
    running_ = false;
  }
}

}  // namespace utils
