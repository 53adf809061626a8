/*
 * Serializes reloads under one mutex: one current session, held by raw pointer, and a bounded
 * queue of waiters kept alive by shared_ptr; Leave withdraws a waiter or passes the turn to the
 * oldest one.
 */
#include "halvard/reload_lane.h"

#include <utility>

#include "halvard/session.h"

namespace halvard {

ReloadLane::ReloadLane(size_t max_waiting, size_t stack_bytes)
    : max_waiting_(max_waiting), thread_(1, 0, stack_bytes) {}

ReloadLane::Entered ReloadLane::Enter(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu_);
  if (closed_) return Entered::kClosed;
  if (current_ == nullptr) {
    current_ = session.get();
    return Entered::kTurn;
  }
  // The bound counts only the waiters, not the reload that holds the lane.
  if (waiting_.size() >= max_waiting_) return Entered::kFull;
  waiting_.push_back(session);
  return Entered::kWaiting;
}

bool ReloadLane::Leave(Session* session) {
  std::shared_ptr<Session> next;
  {
    std::lock_guard lock(mu_);
    if (current_ != session) {
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->get() == session) {
          waiting_.erase(it);
          return true;
        }
      }
      return false;
    }
    current_ = nullptr;
    if (!waiting_.empty()) {
      next = std::move(waiting_.front());
      waiting_.pop_front();
      current_ = next.get();
    }
  }
  // The next session starts its turn after the lock is released, so the mutex is not held while it
  // runs.
  if (next) next->TakeTurn();
  return true;
}

void ReloadLane::Close() {
  std::deque<std::shared_ptr<Session>> refused;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    refused.swap(waiting_);
  }
  for (auto& session : refused) session->RefuseStopping();
}

void ReloadLane::Shutdown() {
  std::deque<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The dropped sessions are released only when this function returns, after the thread is
    // joined.
    dropped.swap(waiting_);
  }
  thread_.Shutdown();
}

}  // namespace halvard
