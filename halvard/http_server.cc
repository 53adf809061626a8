#include "halvard/http_server.h"

#include "halvard/thread_per_connection.h"

#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace halvard {
namespace {

// "No time limit": as long as the library allows (it multiplies by 1000 into an int).
constexpr time_t kNoLimitSeconds = INT_MAX / 1000;

constexpr char kTextPlain[] = "text/plain; charset=utf-8";

}  // namespace

HttpServer::HttpServer(std::vector<std::pair<std::string, Handler>> routes, utils::Logger logger)
    : router_([&routes] {
        std::vector<std::string> patterns;
        for (const auto& r : routes) patterns.push_back(r.first);
        return patterns;
      }()),
      logger_(std::move(logger)),
      server_(std::make_unique<httplib::Server>()) {
  for (auto& r : routes) handlers_.push_back(std::move(r.second));

  auto& s = *server_;
  s.new_task_queue = [] { return new ThreadPerConnection; };
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  s.set_keep_alive_timeout(kNoLimitSeconds);
  s.set_read_timeout(kNoLimitSeconds);
  s.set_write_timeout(kNoLimitSeconds);
  s.set_pre_routing_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    // The request object is the server's own, not const: dropping the
    // client's Accept-Encoding is the only way to keep the library from
    // compressing answers, which the service's peers do not expect.
    const_cast<httplib::Request&>(hreq).headers.erase("Accept-Encoding");
    utils::HttpRequest req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.params.insert(hreq.params.begin(), hreq.params.end());
    const size_t q = hreq.target.find('?');
    const std::string raw_query = q == std::string::npos ? "" : hreq.target.substr(q + 1);
    utils::HttpResponse res;
    Dispatch(req, raw_query, res);
    hres.status = res.status;
    if (!res.location.empty()) hres.set_header("Location", res.location);
    if (!res.body.empty()) hres.set_content(res.body, kTextPlain);
    return httplib::Server::HandlerResponse::Handled;
  });
}

HttpServer::~HttpServer() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void HttpServer::Dispatch(const utils::HttpRequest& req, const std::string& raw_query,
                          utils::HttpResponse& res) const {
  const RouteMatch match = router_.Match(req.path, raw_query);
  switch (match.kind) {
    case RouteMatch::Kind::kRedirect:
      res.status = 301;
      res.location = match.location;
      return;
    case RouteMatch::Kind::kNotFound:
      res.Write(404, "404 page not found");
      return;
    case RouteMatch::Kind::kHandler:
      break;
  }
  try {
    handlers_[match.handler](req, res);
  } catch (const std::exception& e) {
    res = utils::HttpResponse{};
    utils::InternalServerError(res, logger_, std::string("handler failed: ") + e.what());
  } catch (...) {
    res = utils::HttpResponse{};
    utils::InternalServerError(res, logger_, "handler failed");
  }
}

utils::Error HttpServer::Bind(const std::string& address, int port) {
  // The library's defaults would also set SO_REUSEPORT, letting a second
  // instance share the port silently instead of failing to listen.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd_ = sock;
  });
  where_ = address + ":" + std::to_string(port);
  errno = 0;
  if (port == 0) {
    port_ = server_->bind_to_any_port(address);
  } else {
    port_ = server_->bind_to_port(address, port) ? port : -1;
  }
  if (port_ <= 0) {
    const int err = errno;
    return utils::Error("listen tcp " + where_ + ": bind: " +
                        (err != 0 ? utils::ErrnoText(err) : std::string("cannot bind")));
  }
  // The library listens with a backlog of 5, which drops connections of a burst.
  if (listen_fd_ >= 0) {
    listen(listen_fd_, SOMAXCONN);
    // A descriptor of our own for the listening socket: shutting it down
    // wakes the accept loop even when Stop() comes before Serve() starts,
    // and it is never a number the library has closed and the process reused.
    wake_fd_ = fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
  }
  return {};
}

std::string HttpServer::Serve() {
  if (!server_->listen_after_bind()) return "accept tcp " + where_ + ": listener failed";
  return "http: Server closed";
}

void HttpServer::Stop() {
  if (wake_fd_ >= 0) shutdown(wake_fd_, SHUT_RDWR);
  if (server_) server_->stop();
}

}  // namespace halvard
