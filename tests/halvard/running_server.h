#pragma once

// The server over real loopback connections, for tests: one serving on a
// free port on its own thread, and a gate that handlers wait at.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "halvard/http_server.h"
#include "tests/support/test_support.h"
#include "utils/logger.h"

namespace halvard_test {

// A server on a free loopback port, serving on its own thread until destroyed.
class RunningServer {
 public:
  explicit RunningServer(std::vector<halvard::Route> routes, halvard::HttpServer::Options options = {},
                         utils::Logger logger = utils::BaseLogger())
      : server_(std::move(routes), std::move(logger), std::move(options)) {
    EXPECT_FALSE(server_.Bind("127.0.0.1", 0));
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~RunningServer() { Stop(); }
  // Returns once serving has ended.
  void Stop() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return server_.port(); }
  std::unique_ptr<testing_support::HttpConnection> Client() const {
    return std::make_unique<testing_support::HttpConnection>(port());
  }

 private:
  halvard::HttpServer server_;
  std::thread thread_;
};

// A gate that handlers wait at until the test opens it, counting arrivals.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace halvard_test
