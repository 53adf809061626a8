#pragma once

// Work started ahead of the code that needs its answer, so that it overlaps
// with what that code does first (a large file read and parsed while a
// merge runs), while that code still asks for the answer, and so logs about
// it, in its own order.
//
// Each piece of work runs on a utils::Thread of its own, and is joined
// before its owner goes away. Work that is never taken still runs to its
// end, and its owner waits for it, so only short work that changes nothing
// outside and that its caller will almost surely ask for should be started
// ahead: never a program, which runs only where its step runs it.

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "utils/thread.h"

namespace utils {

// One call of fn made ahead. Take() waits for it and answers what it
// answered, or throws what it threw (running out of memory, say), as a call
// made there would. When no thread can be made, fn runs in Take() instead,
// so the outcome is the same either way. Used by one thread at a time.
template <typename T>
class Ahead {
 public:
  explicit Ahead(std::function<T()> fn) : fn_(std::move(fn)) {
    try {
      thread_ = Thread(kSmallStackBytes, [this] {
        try {
          result_.emplace(fn_());
        } catch (...) {
          thrown_ = std::current_exception();
        }
      });
    } catch (...) {
      // Run when taken: a missing thread costs the overlap, not the answer.
    }
  }
  ~Ahead() { thread_.join(); }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  T Take() {
    thread_.join();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    if (!result_) result_.emplace(fn_());
    return std::move(*result_);
  }

 private:
  std::function<T()> fn_;
  // Written by the thread, read after the join.
  std::optional<T> result_;
  std::exception_ptr thrown_;
  Thread thread_;  // last: joined before the members above go
};

}  // namespace utils
