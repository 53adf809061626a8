#pragma once

// The HTTP listener: asynchronous connections on a few I/O threads, no time
// limits, connections kept for any number of requests, answers never
// compressed, and the service's own routing (see router.h) in front of the
// handlers.
//
// A request that only reads the loaded policy is answered on the I/O thread
// that read it. One that may block (a lock, a file, a child process) runs on
// a bounded pool of worker threads, and one that waits on this service's
// own answer to a loopback request on a second bounded pool: the inner
// request then never waits for a thread held by the requests waiting on it.
// (An inner request that itself calls the service would share the second
// pool; no route's work does that.) An idle or slow client holds no thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvard/router.h"
#include "utils/http.h"
#include "utils/logger.h"
#include "utils/result.h"
#include "utils/thread.h"

namespace halvard {

class HttpServer {
 public:
  using Handler = std::function<void(const utils::HttpRequest&, utils::HttpResponse&)>;
  // What a routed request may wait on, which picks its thread.
  using WorkFn = std::function<utils::Work(const utils::HttpRequest&)>;

  struct Options {
    // Empty: every routed request is kBlocking.
    WorkFn work;
    size_t max_workers = 16;  // for kBlocking
    size_t max_callers = 16;  // for kCallsService
    size_t worker_stack_bytes = utils::kWorkerStackBytes;
  };

  // logger receives handler failures (an exception answers 500).
  HttpServer(std::vector<std::pair<std::string, Handler>> routes, utils::Logger logger);
  HttpServer(std::vector<std::pair<std::string, Handler>> routes, utils::Logger logger, Options options);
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
  // Safe from any thread, also before Serve(); Serve() returns once the
  // connections are closed and the workers' requests finished.
  void Stop();

  // A request is routed once: its match picks the thread and then answers.
  RouteMatch Match(const utils::HttpRequest& req, std::string_view raw_query) const {
    return router_.Match(req.path, raw_query);
  }
  // What the matched req may wait on; redirects and 404s are kQuick.
  utils::Work WorkOf(const RouteMatch& match, const utils::HttpRequest& req) const;
  // The matched req answered by its redirect, a 404 or its handler, without
  // the network.
  void Dispatch(const RouteMatch& match, const utils::HttpRequest& req, utils::HttpResponse& res) const;

  struct Impl;

 private:
  Router router_;
  std::vector<Handler> handlers_;
  utils::Logger logger_;
  Options options_;
  std::unique_ptr<Impl> impl_;
  std::string where_;
  int port_ = 0;
};

}  // namespace halvard
