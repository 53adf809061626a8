#include "policy/tolvane_wrapper/conversion_queue.h"

#include <utility>

namespace tolvane_wrapper {

bool ConversionQueue::Send(std::string path) {
  std::unique_lock<std::mutex> lock(mu_);
  // One offer at a time: a second sender waits until the slot is free.
  cv_.wait(lock, [&] { return closed_ || !slot_; });
  if (closed_) return false;
  slot_ = std::move(path);
  const uint64_t mine = ++offered_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_ >= mine; });
  if (taken_ >= mine) return true;
  slot_.reset();  // closed before anyone took it
  return false;
}

std::optional<std::string> ConversionQueue::Receive() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
  if (closed_) return std::nullopt;
  std::optional<std::string> path = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return path;
}

void ConversionQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace tolvane_wrapper
