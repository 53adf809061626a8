#pragma once

// What the listener's connections share: the routes, the I/O contexts, the
// worker pools, the registry of live sessions and the count of requests in
// progress that a stop waits for. Private to the server's own files
// (http_server.cc, session.cc).

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "halvard/http_server.h"
#include "halvard/record_limiter.h"
#include "halvard/reload_lane.h"
#include "halvard/router.h"
#include "halvard/worker_pool.h"
#include "utils/http.h"
#include "utils/logger.h"

namespace halvard {

class Session;

class ServerCore {
 public:
  ServerCore(std::vector<Route> routes_in, utils::Logger logger_in, const HttpServer::Options& options);

  // The context of the next connection, round robin over the running ones.
  boost::asio::io_context& Next() { return *contexts_[next_++ % active_]; }

  // The pool of work that runs on a worker or a caller (placement.h).
  WorkerPool& PoolFor(Runs runs);

  // The matched request answered by its redirect or a 404, without a handler.
  static void AnswerUnrouted(const RouteMatch& match, utils::HttpResponse& res);

  // Runs handler; a failure (an exception) answers 500 and is logged. Only
  // utils::WouldBlock passes.
  void Run(const Handler& handler, const utils::HttpRequest& req, utils::HttpResponse& res) const;

  // Requests being answered, and while stopping one more for the stop
  // itself; the last one out after a stop ends serving.
  void Hold() { busy_.fetch_add(1); }
  void Release();

  // A record that a client can cause, as often as it opens connections:
  // bounded in rate (record_limiter.h).
  void LogFault(utils::LogLevel level, const std::string& text) { faults_.Log(logger_, level, text); }

  // On the acceptor's I/O thread, once.
  void BeginStop();
  // On the acceptor's I/O thread, once the stop's grace has passed.
  void EndGrace();

  const Router router_;
  const std::vector<Route> routes_;
  const utils::Logger logger_;
  const std::chrono::milliseconds write_deadline_;
  const std::chrono::milliseconds stop_grace_;
  RecordLimiter faults_;
  // Declared before the pools and contexts, so that sessions destroyed with
  // them can still leave the registry.
  std::mutex sessions_mu_;
  std::unordered_set<Session*> sessions_;
  std::atomic<size_t> busy_{0};
  std::atomic<bool> stopped_{false};
  // The stop's grace has passed: no answer waits for its client any more.
  std::atomic<bool> grace_over_{false};
  WorkerPool workers_;
  WorkerPool callers_;
  ReloadLane reloads_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> retry_;
  std::optional<boost::asio::steady_timer> grace_;
  size_t next_ = 0;
  size_t active_ = 1;  // contexts with a running thread, in order
  bool accept_error_logged_ = false;
};

}  // namespace halvard
