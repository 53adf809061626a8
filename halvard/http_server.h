#pragma once

// The HTTP listener: one thread per connection, no time limits, connections
// kept for any number of requests, answers never compressed, and the
// service's own routing (see router.h) in front of the handlers.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "halvard/router.h"
#include "utils/http.h"
#include "utils/logger.h"
#include "utils/result.h"

namespace httplib {
class Server;
}

namespace halvard {

class HttpServer {
 public:
  using Handler = std::function<void(const utils::HttpRequest&, utils::HttpResponse&)>;

  // logger receives handler failures (an exception answers 500).
  HttpServer(std::vector<std::pair<std::string, Handler>> routes, utils::Logger logger);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; port 0 takes any free port. Answers the listener's
  // error in the form "listen tcp <address>:<port>: bind: <reason>".
  utils::Error Bind(const std::string& address, int port);
  int port() const { return port_; }

  // Serves until Stop() or a listener failure; answers how it ended.
  std::string Serve();
  // Safe from any thread; Serve() returns once connections are finished.
  void Stop();

  // One request through routing and its handler, without the network.
  void Dispatch(const utils::HttpRequest& req, const std::string& raw_query, utils::HttpResponse& res) const;

 private:
  Router router_;
  std::vector<Handler> handlers_;
  utils::Logger logger_;
  std::unique_ptr<httplib::Server> server_;
  std::string where_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace halvard
