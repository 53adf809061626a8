#include "halvard/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "utils/strings.h"

namespace halvard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr char kTextPlain[] = "text/plain; charset=utf-8";
// One I/O thread per core, at most this many: they only parse and answer.
constexpr size_t kMaxIoThreads = 4;
// Request line and headers together; past it the answer is 431.
constexpr std::uint32_t kHeaderLimitBytes = 1 << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A request body is read and dropped as it arrives: no route reads one, and
// reading it whole keeps the next request on the connection in step.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return beast::buffer_bytes(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; with plus_is_space, '+' is a blank (query
// parameters). A '%' without two hex digits stays as it is.
std::string Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

void ParseQuery(std::string_view query, std::multimap<std::string, std::string>& params) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    params.emplace(Unescape(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true));
  }
}

// A bounded set of threads for requests that may block. Threads start as
// work arrives (none while the service is idle) and stay until shutdown.
class WorkerPool {
 public:
  WorkerPool(size_t max_threads, size_t stack_bytes) : max_(std::max<size_t>(1, max_threads)), stack_(stack_bytes) {}
  ~WorkerPool() { Shutdown(); }

  // Queues task; false when no thread exists to run it and none can be made.
  bool Submit(std::function<void()> task, const utils::Logger& logger) {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back(stack_, [this] { Run(); });
      } catch (const std::exception& e) {
        // Queued work still runs on the threads there are.
        logger.Error("event", std::string("cannot start a worker thread: ") + e.what());
        if (threads_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

  // Drops what has not started, waits for what has.
  void Shutdown() {
    std::vector<utils::Thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();  // never throws: the server's tasks catch everything
      task = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  const size_t stack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<utils::Thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Session;

}  // namespace

struct HttpServer::Impl {
  explicit Impl(const Options& options)
      : pool(options.max_workers, options.worker_stack_bytes),
        callers(options.max_callers, options.worker_stack_bytes) {
    const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
    for (size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(contexts.back()->get_executor());
    }
  }

  asio::io_context& Next() { return *contexts[next++ % active]; }

  // Declared first so that sessions destroyed with the contexts can still
  // leave the registry.
  std::mutex sessions_mu;
  std::unordered_set<Session*> sessions;
  WorkerPool pool;
  WorkerPool callers;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::atomic<bool> stopped{false};
  size_t next = 0;
  size_t active = 1;  // contexts with a running thread, in order
  bool accept_error_logged = false;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& server, HttpServer::Impl& impl, const utils::Logger& logger, tcp::socket socket)
      : server_(server), impl_(impl), logger_(logger), socket_(std::move(socket)) {}
  ~Session() {
    std::lock_guard lock(impl_.sessions_mu);
    impl_.sessions.erase(this);
  }

  void Start() {
    {
      std::lock_guard lock(impl_.sessions_mu);
      impl_.sessions.insert(this);
    }
    ReadNext();
  }

  // At shutdown, with no I/O thread running.
  void Close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void ReadNext() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimitBytes);
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      OnRead(ec);
      return;
    }
    const auto& header = parser_->get();
    // A client that asked leave to send its body would otherwise wait out
    // its own timer (curl: a second) before sending it.
    if (!parser_->is_done() && header.version() >= 11 &&
        beast::iequals(header[http::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code write_ec, size_t) {
                          if (!write_ec) self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        Answer(431, "431 Request Header Fields Too Large", false, false);
      } else if (&ec.category() == &http::make_error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Answer(400, "400 Bad Request", false, false);
      } else {
        Close();
      }
      return;
    }
    try {
      Handle(parser_->get());
    } catch (const std::exception& e) {
      // Out of memory or the like: this request fails, the service goes on.
      logger_.Error("event", std::string("request failed: ") + e.what());
      Close();
    }
  }

  void Handle(const http::request<DiscardBody>& hreq) {
    keep_alive_ = hreq.keep_alive();
    head_ = hreq.method() == http::verb::head;
    utils::HttpRequest req;
    req.method = std::string(hreq.method_string());
    const std::string_view target = hreq.target();
    const size_t q = target.find('?');
    req.path = Unescape(target.substr(0, q), false);
    std::string_view raw_query;
    if (q != std::string_view::npos) {
      raw_query = target.substr(q + 1);
      ParseQuery(raw_query, req.params);
    }
    RouteMatch match = server_.Match(req, raw_query);
    const utils::Work work = server_.WorkOf(match, req);
    if (work == utils::Work::kQuick) {
      utils::HttpResponse res;
      server_.Dispatch(match, req, res);
      Reply(std::move(res));
      return;
    }
    auto self = shared_from_this();
    WorkerPool& pool = work == utils::Work::kCallsService ? impl_.callers : impl_.pool;
    // The request moves into the task; a refusal still names its path.
    std::string path = req.path;
    const bool queued = pool.Submit(
        [self, req = std::move(req), match = std::move(match)] {
          auto res = std::make_shared<utils::HttpResponse>();
          try {
            self->server_.Dispatch(match, req, *res);
          } catch (...) {
            *res = utils::HttpResponse{};
            utils::InternalServerError(*res, self->logger_, "handler failed");
          }
          asio::post(self->socket_.get_executor(), [self, res] { self->Reply(std::move(*res)); });
        },
        logger_);
    if (!queued) {
      utils::HttpResponse res;
      utils::InternalServerError(res, logger_, "no worker thread for " + path);
      Reply(std::move(res));
    }
  }

  void Reply(utils::HttpResponse res) {
    Answer(res.status, std::move(res.body), keep_alive_, head_, std::move(res.location));
  }

  void Answer(int status, std::string body, bool keep_alive, bool head, std::string location = "") {
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(status));
    if (!location.empty()) response_.set(http::field::location, location);
    if (!body.empty()) response_.set(http::field::content_type, kTextPlain);
    response_.body() = std::move(body);
    response_.keep_alive(keep_alive);
    response_.prepare_payload();
    // HEAD: the headers a GET would get, Content-Length included, no body.
    if (head) response_.body().clear();
    keep_alive_ = keep_alive;
    http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;  // the last reference goes with this handler
      if (!self->keep_alive_) {
        beast::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        self->Drain();
        return;
      }
      self->ReadNext();
    });
  }

  // After the last answer: what the client still sends is read and dropped
  // until it closes, so that closing with unread data (which resets the
  // connection) cannot destroy the answer before the client has read it.
  void Drain() {
    drain_.resize(16 * 1024);
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->Drain();
    });
  }

  HttpServer& server_;
  HttpServer::Impl& impl_;
  const utils::Logger& logger_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<DiscardBody>> parser_;
  http::response<http::string_body> response_;
  std::vector<char> drain_;
  bool keep_alive_ = true;
  bool head_ = false;
};

void Accept(HttpServer& server, HttpServer::Impl& impl, const utils::Logger& logger) {
  impl.acceptor->async_accept(impl.Next(), [&server, &impl, &logger](beast::error_code ec, tcp::socket socket) {
    if (impl.stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: the kernel keeps the connection
      // queued; try again shortly rather than spin.
      if (!impl.accept_error_logged) {
        logger.Error("event", "accept failed: " + ec.message());
        impl.accept_error_logged = true;
      }
      impl.retry->expires_after(std::chrono::milliseconds(20));
      impl.retry->async_wait([&server, &impl, &logger](beast::error_code wait_ec) {
        if (!wait_ec) Accept(server, impl, logger);
      });
      return;
    }
    impl.accept_error_logged = false;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
      std::make_shared<Session>(server, impl, logger, std::move(socket))->Start();
    } catch (const std::exception& e) {
      logger.Error("event", std::string("cannot serve a connection: ") + e.what());
    }
    Accept(server, impl, logger);
  });
}

}  // namespace

HttpServer::HttpServer(std::vector<std::pair<std::string, Handler>> routes, utils::Logger logger)
    : HttpServer(std::move(routes), std::move(logger), Options{}) {}

HttpServer::HttpServer(std::vector<std::pair<std::string, Handler>> routes, utils::Logger logger, Options options)
    : router_([&routes] {
        std::vector<std::string> patterns;
        for (const auto& r : routes) patterns.push_back(r.first);
        return patterns;
      }()),
      logger_(std::move(logger)),
      options_(std::move(options)),
      impl_(std::make_unique<Impl>(options_)) {
  for (auto& r : routes) handlers_.push_back(std::move(r.second));
}

HttpServer::~HttpServer() {
  Stop();
  impl_->callers.Shutdown();
  impl_->pool.Shutdown();
}

utils::Work HttpServer::WorkOf(const RouteMatch& match, const utils::HttpRequest& req) const {
  if (match.kind != RouteMatch::Kind::kHandler) return utils::Work::kQuick;
  return options_.work ? options_.work(req) : utils::Work::kBlocking;
}

void HttpServer::Dispatch(const RouteMatch& match, const utils::HttpRequest& req, utils::HttpResponse& res) const {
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
  where_ = address + ":" + std::to_string(port);
  auto fail = [this](const beast::error_code& ec) {
    impl_->acceptor.reset();
    port_ = -1;
    return utils::Error("listen tcp " + where_ + ": bind: " +
                        (ec.category() == asio::error::get_system_category() ? utils::ErrnoText(ec.value())
                                                                            : ec.message()));
  };
  if (port < 0 || port > 65535) return fail(asio::error::invalid_argument);
  const auto port16 = static_cast<unsigned short>(port);
  auto& ctx = *impl_->contexts.front();
  std::vector<tcp::endpoint> candidates;
  bool dual_stack = false;
  beast::error_code ec;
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
  beast::error_code last = asio::error::address_family_not_supported;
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
    impl_->acceptor.emplace(std::move(acceptor));
    impl_->retry.emplace(ctx);
    return {};
  }
  return fail(last);
}

std::string HttpServer::Serve() {
  Impl& impl = *impl_;
  if (!impl.acceptor) return "accept tcp " + where_ + ": not listening";
  if (impl.stopped) return "http: Server closed";
  auto run = [this](asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        logger_.Error("event", std::string("connection failed: ") + e.what());
      }
    }
  };
  std::vector<utils::Thread> threads;
  for (auto& ctx : impl.contexts) {
    try {
      threads.emplace_back(utils::kSmallStackBytes, [&run, &ctx] { run(*ctx); });
    } catch (const std::system_error& e) {
      // Fewer I/O threads serve all the same.
      logger_.Error("event", std::string("cannot start an I/O thread: ") + e.what());
      break;
    }
  }
  impl.active = std::max<size_t>(1, threads.size());
  asio::post(*impl.contexts.front(), [this, &impl] { Accept(*this, impl, logger_); });
  // Without any I/O thread this one serves.
  if (threads.empty()) run(*impl.contexts.front());
  for (auto& t : threads) t.join();

  // Every connection closed, so workers waiting on this service's answers
  // get an error and end; then the completions left in the queues run,
  // and every session goes.
  beast::error_code ignored;
  impl.acceptor->close(ignored);
  impl.retry->cancel();
  {
    std::lock_guard lock(impl.sessions_mu);
    for (Session* s : impl.sessions) s->Close();
  }
  impl.callers.Shutdown();
  impl.pool.Shutdown();
  impl.guards.clear();
  for (auto& ctx : impl.contexts) {
    ctx->restart();
    while (ctx->poll() > 0) {
    }
  }
  return "http: Server closed";
}

void HttpServer::Stop() {
  impl_->stopped = true;
  for (auto& ctx : impl_->contexts) ctx->stop();
}

}  // namespace halvard
