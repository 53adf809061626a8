#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace halvard {

// Every connection gets a thread of its own: a request may wait for another
// request to the same service (a transform asking /policy/ on the loopback),
// which a fixed pool would deadlock on. Finished threads are joined as new
// ones start, and all of them at shutdown.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::list<Worker> finished;
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), workers_, it);
        it = next;
      }
      workers_.push_back({std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
    }
    for (auto& w : finished) w.thread.join();
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace halvard
