#pragma once

// The HTTP listener: asynchronous connections on a few I/O threads, no time
// limits on requests, connections kept for any number of requests, answers
// never compressed, and the service's own routing (router.h) in front of the
// handlers. Which thread runs a route's work is decided by the placement
// table (placement.h) from what the route says its work does; THREADS.md
// tells the threads, their pools and what a stop does to each.
//
// The server's files: request.h (reading and decoding requests),
// worker_pool.h, reload_lane.h (reloads one at a time), server_core.h (what
// the connections share), session.h (one connection), record_limiter.h (the
// bound on records clients can cause) and http_server.cc (binding,
// accepting, serving, stopping).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvard/router.h"
#include "utils/logger.h"
#include "utils/result.h"
#include "utils/thread.h"

namespace halvard {

// The listener's state, private to the server's files (server_core.h).
class ServerCore;

class HttpServer {
 public:
  using Handler = halvard::Handler;

  struct Options {
    size_t io_threads = 0;    // 0: one per core, at most kMaxIoThreads
    size_t max_workers = 16;  // for Work::kBlocking
    size_t max_callers = 16;  // for Work::kCallsService
    // Reloads waiting for their turn; past it a reload is answered 503 at
    // once. 0: none waits.
    size_t max_waiting_reloads = 16;
    size_t worker_stack_bytes = utils::kWorkerStackBytes;
    // An answer of which the client takes no byte for this long ends its
    // connection, with a record.
    std::chrono::milliseconds write_deadline = std::chrono::seconds(60);
    // How long a stop lets the answers in progress take; then the
    // connections whose answers are still being written are closed, and an
    // answer that comes later goes out only as far as its socket takes it
    // at once.
    std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
  };

  // logger receives handler failures (an exception answers 500).
  HttpServer(std::vector<Route> routes, utils::Logger logger);
  HttpServer(std::vector<Route> routes, utils::Logger logger, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; port 0 takes any free port; an empty address listens
  // on every interface, IPv4 and IPv6. Answers the listener's error in the
  // form "listen tcp <address>:<port>: bind: <reason>".
  utils::Error Bind(const std::string& address, int port);
  int port() const { return port_; }

  // Serves until Stop() or a listener failure; answers how it ended.
  std::string Serve();
  // Safe from any thread, also before Serve(). Serve() returns once every
  // request being answered has written its answer (THREADS.md).
  void Stop();

 private:
  std::unique_ptr<ServerCore> core_;
  std::string where_;
  int port_ = 0;
};

}  // namespace halvard
