// A reference point for the load benchmark (bench/load.sh): the same HTTP
// library with the same threading and tuning as halvard's listener, answering
// a constant text on any path. The gap between the two is what halvard's own
// request path costs.
//
// Usage: baseline_server <port>   (listens on 127.0.0.1 until killed)

#include "halvard/thread_per_connection.h"

#include <httplib.h>
#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// The same "no time limit" as halvard's listener.
constexpr time_t kNoLimitSeconds = INT_MAX / 1000;

constexpr char kBody[] = "default:false";
constexpr char kTextPlain[] = "text/plain; charset=utf-8";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);

  httplib::Server server;
  server.new_task_queue = [] { return new halvard::ThreadPerConnection; };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  server.set_keep_alive_timeout(kNoLimitSeconds);
  server.set_read_timeout(kNoLimitSeconds);
  server.set_write_timeout(kNoLimitSeconds);
  socket_t listen_fd = INVALID_SOCKET;
  server.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  // Answered before routing, as halvard answers every request.
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(kBody, kTextPlain);
    return httplib::Server::HandlerResponse::Handled;
  });

  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "baseline_server: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  // The library listens with a backlog of 5; halvard re-listens the same way.
  if (listen_fd != INVALID_SOCKET) listen(listen_fd, SOMAXCONN);
  return server.listen_after_bind() ? 0 : 1;
}
