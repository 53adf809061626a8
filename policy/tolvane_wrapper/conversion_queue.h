#pragma once

// The hand-off between the watcher thread and the converter workers: a
// queue with no buffer, so a sender waits until a worker takes its path.
// That keeps at most one conversion per worker in flight and leaves further
// events waiting in the watcher.
//
// Threading: any number of senders and receivers; Close may come from any
// thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane_wrapper {

class ConversionQueue {
 public:
  // Waits until a receiver has taken path. False when the queue was closed
  // first; the path then went to nobody.
  bool Send(std::string path);
  // Waits for the next path; none once the queue is closed.
  std::optional<std::string> Receive();
  // Wakes every sender and receiver; later calls fail at once.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<std::string> slot_;  // offered by the one sender allowed in
  uint64_t offered_ = 0;             // counts offers, so a sender knows its own was taken
  uint64_t taken_ = 0;
};

}  // namespace tolvane_wrapper
