#pragma once

#include <httplib.h>

#include <functional>
#include <system_error>

#include "utils/task_group.h"

namespace halvard {

// Every connection gets a thread of its own: a request may wait for another
// request to the same service (a transform asking /policy/ on the loopback),
// which a fixed pool would deadlock on. Finished threads are joined as new
// ones start, and all of them at shutdown.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    try {
      connections_.Spawn(fn);
    } catch (const std::system_error&) {
      // Out of threads: serve this connection on the accepting thread rather
      // than let the exception end the listener.
      fn();
    }
  }
  void shutdown() override { connections_.JoinAll(); }

 private:
  utils::TaskGroup connections_;
};

}  // namespace halvard
