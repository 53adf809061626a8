#include "halvard/http_server.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "halvard/server_core.h"
#include "halvard/session.h"
#include "utils/strings.h"

namespace halvard {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void Accept(ServerCore& core) {
  core.acceptor_->async_accept(core.Next(), [&core](boost::system::error_code ec, tcp::socket socket) {
    if (core.stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: the kernel keeps the connection
      // queued; try again shortly rather than spin.
      if (!core.accept_error_logged_) {
        core.logger_.Error("event", "accept failed: " + ec.message());
        core.accept_error_logged_ = true;
      }
      core.retry_->expires_after(std::chrono::milliseconds(20));
      core.retry_->async_wait([&core](boost::system::error_code wait_ec) {
        if (!wait_ec) Accept(core);
      });
      return;
    }
    core.accept_error_logged_ = false;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
      std::make_shared<Session>(core, std::move(socket))->Start();
    } catch (const std::exception& e) {
      core.LogFault(utils::LogLevel::kError, std::string("cannot serve a connection: ") + e.what());
    }
    Accept(core);
  });
}

}  // namespace

HttpServer::HttpServer(std::vector<Route> routes, utils::Logger logger)
    : HttpServer(std::move(routes), std::move(logger), Options{}) {}

HttpServer::HttpServer(std::vector<Route> routes, utils::Logger logger, Options options)
    : core_(std::make_unique<ServerCore>(std::move(routes), std::move(logger), options)) {}

HttpServer::~HttpServer() {
  Stop();
  // Tasks dropped here still hold sessions, whose sockets need the contexts.
  core_->reloads_.Shutdown();
  core_->callers_.Shutdown();
  core_->workers_.Shutdown();
}

utils::Error HttpServer::Bind(const std::string& address, int port) {
  ServerCore& core = *core_;
  where_ = address + ":" + std::to_string(port);
  auto fail = [this, &core](const boost::system::error_code& ec) {
    core.acceptor_.reset();
    port_ = -1;
    return utils::Error(
        "listen tcp " + where_ + ": bind: " +
        (ec.category() == asio::error::get_system_category() ? utils::ErrnoText(ec.value()) : ec.message()));
  };
  if (port < 0 || port > 65535) return fail(asio::error::invalid_argument);
  const auto port16 = static_cast<unsigned short>(port);
  auto& ctx = *core.contexts_.front();
  std::vector<tcp::endpoint> candidates;
  bool dual_stack = false;
  boost::system::error_code ec;
  if (address.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone
    // where the machine has no IPv6.
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), port16),
                  tcp::endpoint(asio::ip::address_v4::any(), port16)};
    dual_stack = true;
  } else if (auto ip = asio::ip::make_address(address, ec); !ec) {
    candidates = {tcp::endpoint(ip, port16)};
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(address, std::to_string(port), ec);
    if (ec) return fail(ec);
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  boost::system::error_code last = asio::error::address_family_not_supported;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(ctx);
    if (acceptor.open(ep.protocol(), ec)) {
      last = ec;
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (dual_stack && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (acceptor.bind(ep, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      last = ec;
      // An address in use is the answer; another family would not change it.
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    port_ = acceptor.local_endpoint(ec).port();
    core.acceptor_.emplace(std::move(acceptor));
    core.retry_.emplace(ctx);
    core.grace_.emplace(ctx);
    return {};
  }
  return fail(last);
}

std::string HttpServer::Serve() {
  ServerCore& core = *core_;
  if (!core.acceptor_) return "accept tcp " + where_ + ": not listening";
  if (core.stopped_) return "http: Server closed";
  auto run = [&core](asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        core.LogFault(utils::LogLevel::kError, std::string("connection failed: ") + e.what());
      }
    }
  };
  std::vector<utils::Thread> threads;
  for (auto& ctx : core.contexts_) {
    try {
      threads.emplace_back(utils::kSmallStackBytes, [&run, &ctx] { run(*ctx); });
    } catch (const std::system_error& e) {
      // Fewer I/O threads serve all the same.
      core.logger_.Error("event", std::string("cannot start an I/O thread: ") + e.what());
      break;
    }
  }
  core.active_ = std::max<size_t>(1, threads.size());
  asio::post(*core.contexts_.front(), [&core] { Accept(core); });
  // Without any I/O thread this one serves.
  if (threads.empty()) run(*core.contexts_.front());
  for (auto& t : threads) t.join();

  // Every request in progress has been answered by now (a stop waits for
  // them); what is left are idle connections and drains. Closing them makes
  // workers waiting on this service's answers get an error and end; then
  // the completions left in the queues run, and every session goes.
  boost::system::error_code ignored;
  core.acceptor_->close(ignored);
  core.retry_->cancel();
  core.grace_->cancel();
  {
    std::lock_guard lock(core.sessions_mu_);
    for (Session* s : core.sessions_) s->Close();
  }
  core.reloads_.Shutdown();
  core.callers_.Shutdown();
  core.workers_.Shutdown();
  core.guards_.clear();
  for (auto& ctx : core.contexts_) {
    ctx->restart();
    while (ctx->poll() > 0) {
    }
  }
  return "http: Server closed";
}

void HttpServer::Stop() {
  ServerCore& core = *core_;
  if (core.stopped_.exchange(true)) return;
  // Before Serve() the flag alone keeps it from serving; the posted stop
  // then never runs.
  if (!core.acceptor_) {
    for (auto& ctx : core.contexts_) ctx->stop();
    return;
  }
  asio::post(*core.contexts_.front(), [&core] { core.BeginStop(); });
}

}  // namespace halvard
