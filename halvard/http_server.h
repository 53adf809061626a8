#pragma once

// The HTTP listener: asynchronous connections on a few I/O threads, no time
// limits, connections kept for any number of requests, answers never
// compressed, and the service's own routing (see router.h) in front of the
// handlers.
//
// Each route states what its handler may wait on, which picks its thread
// (utils::Work says what an I/O thread may do). A request that only reads
// the loaded policy is answered on the I/O thread that read it, and so is
// one that reads a parsed copy of a file that is still current; one that
// finds its copy stale there gives up before doing anything (WouldBlock)
// and runs as one that may block. One that may block (a lock, a file, a
// child process) runs on a bounded pool of worker threads, and one that
// waits on this service's own answer to a loopback request on a second
// bounded pool: the inner request then never waits for a thread held by the
// requests waiting on it. (An inner request that itself calls the service
// would share the second pool; no route's work does that.) Reloads run one
// at a time on a thread of their own; the ones waiting for it are held as
// their connections, at most max_waiting_reloads of them, and one past that
// is answered 503. An idle or slow client holds no thread.
//
// Stopping is graceful: the listener stops accepting, idle connections and
// requests not yet read whole are closed, reloads still waiting are answered
// 503, and every request being answered finishes and writes its answer, its
// connection closed after it.

#include <cstddef>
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
    size_t max_workers = 16;  // for kBlocking
    size_t max_callers = 16;  // for kCallsService
    // Reloads waiting for the one reload thread; past it a reload is
    // answered 503 at once.
    size_t max_waiting_reloads = 16;
    size_t worker_stack_bytes = utils::kWorkerStackBytes;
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
  // request being answered has written its answer (see above).
  void Stop();

 private:
  std::unique_ptr<ServerCore> core_;
  std::string where_;
  int port_ = 0;
};

}  // namespace halvard
