/*
 * Keeps waiting_ (paths in the order of their first Send) and states_ in step under mu_: a path is
 * in waiting_ exactly when its state is kWaiting. Send adds a new path or marks a converting one
 * kConvertingAgain, Receive moves the front path to kConverting, and Done either forgets the path
 * or queues it once more.
 */
#include "policy/tolvane_wrapper/conversion_queue.h"

#include <new>
#include <utility>

namespace tolvane_wrapper {

bool ConversionQueue::Send(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  auto [it, added] = states_.try_emplace(path, State::kWaiting);
  if (added) {
    waiting_.push_back(path);
    cv_.notify_one();
  } else if (it->second == State::kConverting) {
    it->second = State::kConvertingAgain;
  }
  return true;
}

std::optional<std::string> ConversionQueue::Receive() {
  std::unique_lock<std::mutex> lock(mu_);
  // Once closed, Receive answers none; Close has emptied waiting_ by then.
  cv_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
  if (closed_) return std::nullopt;
  std::string path = std::move(waiting_.front());
  waiting_.pop_front();
  states_[path] = State::kConverting;
  return path;
}

void ConversionQueue::Done(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = states_.find(path);
  if (it == states_.end()) return;
  // A path Receive never gave is ignored; after Close a path is forgotten rather than queued
  // again.
  if (it->second != State::kConvertingAgain || closed_) {
    states_.erase(it);
    return;
  }
  try {
    waiting_.push_back(path);
  } catch (const std::bad_alloc&) {
    // Not queued again for want of memory: the path is forgotten, so that
    // its next change is sent anew.
    states_.erase(it);
    return;
  }
  it->second = State::kWaiting;
  cv_.notify_one();
}

void ConversionQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (const auto& path : waiting_) states_.erase(path);
  waiting_.clear();
  cv_.notify_all();
}

size_t ConversionQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return states_.size();
}

}  // namespace tolvane_wrapper
