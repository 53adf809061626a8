#include "halvard/worker_pool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace halvard {

WorkerPool::WorkerPool(size_t max_threads, size_t max_waiting, size_t stack_bytes)
    : max_(std::max<size_t>(1, max_threads)), max_waiting_(max_waiting), stack_(stack_bytes) {}

WorkerPool::Submitted WorkerPool::Submit(Task task, const utils::Logger& logger) {
  std::unique_lock lock(mu_);
  if (closed_) return Submitted::kClosed;
  if (max_waiting_ > 0 && queue_.size() >= max_waiting_ + idle_) return Submitted::kFull;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back(stack_, [this] { Run(); });
    } catch (const std::exception& e) {
      // Queued work still runs on the threads there are.
      logger.Error("event", std::string("cannot start a worker thread: ") + e.what());
      if (threads_.empty()) {
        queue_.pop_back();
        return Submitted::kNoThread;
      }
    }
  }
  // Woken after the lock is let go, so that the worker does not wake only
  // to wait for the lock still held here.
  lock.unlock();
  cv_.notify_one();
  return Submitted::kQueued;
}

void WorkerPool::Close(bool refuse_waiting) {
  std::deque<Task> refused;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (refuse_waiting) refused.swap(queue_);
  }
  cv_.notify_all();
  for (auto& task : refused) {
    if (task.refuse) task.refuse();
  }
}

void WorkerPool::Shutdown() {
  std::vector<utils::Thread> threads;
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closed, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task.run();  // never throws: the server's tasks catch everything
    task = {};
    lock.lock();
  }
}

}  // namespace halvard
