#pragma once

// The hand-off between the watcher thread and the converter workers: the set
// of set-file paths waiting for a conversion, in the order they first came.
// A path is waiting or being converted at most once: a change reported while
// it waits adds nothing, and a change reported while it is converted gives it
// one more pass once that job ends (the running conversion may have read the
// file before the change). So one file never holds two workers, however many
// events its change brings, and the set never holds more paths than the
// watcher watches. Sending never waits: the watcher thread is always free to
// take the next event.
//
// Threading: any number of senders and receivers; Close may come from any
// thread.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane_wrapper {

class ConversionQueue {
 public:
  // Puts path up for conversion (see above). False once the queue is closed.
  bool Send(const std::string& path);
  // Waits for the next waiting path, which is then being converted until
  // Done(path); none once the queue is closed.
  std::optional<std::string> Receive();
  // The conversion of a path that Receive gave has ended; the path waits again
  // when it was sent meanwhile.
  void Done(const std::string& path);
  // Wakes every receiver; later calls fail at once, and what waits is dropped.
  void Close();

  // Paths waiting or being converted.
  size_t Size() const;

 private:
  enum class State { kWaiting, kConverting, kConvertingAgain };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::string> waiting_;
  std::map<std::string, State> states_;  // every path waiting or being converted
};

}  // namespace tolvane_wrapper
