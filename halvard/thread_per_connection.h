#pragma once

#include <httplib.h>

#include <functional>

#include "utils/task_group.h"

namespace halvard {

// Every connection gets a thread of its own: a request may wait for another
// request to the same service (a transform asking /policy/ on the loopback),
// which a fixed pool would deadlock on. Finished threads are joined as new
// ones start, and all of them at shutdown.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { connections_.Spawn(std::move(fn)); }
  void shutdown() override { connections_.JoinAll(); }

 private:
  utils::TaskGroup connections_;
};

}  // namespace halvard
