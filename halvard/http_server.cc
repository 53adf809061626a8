#include "halvard/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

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

// An absolute-form target ("http://host:port/path?query") names the resource
// by its path and query; the origin-form part is served as if sent alone.
// Other forms are left as they are.
std::string OriginForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(target);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target.front())) return std::string(target);
  for (char c : target.substr(0, sep)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::string(target);
  }
  const size_t rest = target.find_first_of("/?", sep + 3);
  if (rest == std::string_view::npos) return "/";
  if (target[rest] == '?') return "/" + std::string(target.substr(rest));
  return std::string(target.substr(rest));
}

// A body is framed by its length or by the chunked coding alone: any other
// transfer coding (or chunked after another) leaves the body's end unknown,
// so the request cannot be read in step and the connection is closed.
template <class Fields>
bool FramingKnown(const Fields& fields) {
  size_t codings = 0;
  bool chunked = false;
  const auto range = fields.equal_range(http::field::transfer_encoding);
  for (auto field = range.first; field != range.second; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      chunked = beast::iequals(item, "chunked");
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

// A bounded set of threads. Threads start as work arrives (none while the
// service is idle) and stay until shutdown; what waits for one is bounded
// where the pool is given a bound.
class WorkerPool {
 public:
  struct Task {
    std::function<void()> run;
    std::function<void()> refuse;  // called instead of run when the pool closes before it starts
  };
  enum class Submitted { kQueued, kNoThread, kFull, kClosed };

  WorkerPool(size_t max_threads, size_t max_waiting, size_t stack_bytes)
      : max_(std::max<size_t>(1, max_threads)), max_waiting_(max_waiting), stack_(stack_bytes) {}
  ~WorkerPool() { Shutdown(); }

  Submitted Submit(Task task, const utils::Logger& logger) {
    std::unique_lock lock(mu_);
    if (closed_) return Submitted::kClosed;
    if (max_waiting_ > 0 && queue_.size() >= max_waiting_ + idle_) return Submitted::kFull;
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back(stack_, [this] { Run(); });
      } catch (const std::exception& e) {
        // Queued work still runs on the threads there are.
        logger.Error("event", std::string("cannot start a worker thread: ") + e.what());
        if (threads_.empty()) {
          queue_.pop_back();
          return Submitted::kNoThread;
        }
      }
    }
    // Woken after the lock is let go, so that the worker does not wake only
    // to wait for the lock still held here.
    lock.unlock();
    cv_.notify_one();
    return Submitted::kQueued;
  }

  // Takes no more work. What waits still runs, or with refuse_waiting is
  // refused here; what runs finishes.
  void Close(bool refuse_waiting) {
    std::deque<Task> refused;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (refuse_waiting) refused.swap(queue_);
    }
    cv_.notify_all();
    for (auto& task : refused) {
      if (task.refuse) task.refuse();
    }
  }

  // Drops what has not started, waits for what has.
  void Shutdown() {
    std::vector<utils::Thread> threads;
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(queue_);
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
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // closed, nothing left
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task.run();  // never throws: the server's tasks catch everything
      task = {};
      lock.lock();
    }
  }

  const size_t max_;
  const size_t max_waiting_;
  const size_t stack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<utils::Thread> threads_;
  size_t idle_ = 0;
  bool closed_ = false;
};

class Session;

}  // namespace

class ServerCore {
 public:
  ServerCore(std::vector<Route> routes_in, utils::Logger logger_in, const HttpServer::Options& options)
      : router_([&routes_in] {
          std::vector<std::string> patterns;
          for (const auto& r : routes_in) patterns.push_back(r.pattern);
          return patterns;
        }()),
        routes_(std::move(routes_in)),
        logger_(std::move(logger_in)),
        workers_(options.max_workers, 0, options.worker_stack_bytes),
        callers_(options.max_callers, 0, options.worker_stack_bytes),
        reloads_(1, std::max<size_t>(1, options.max_waiting_reloads), options.worker_stack_bytes) {
    const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
    const size_t n = options.io_threads > 0 ? options.io_threads : cores;
    for (size_t i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
  }

  asio::io_context& Next() { return *contexts_[next_++ % active_]; }

  WorkerPool& PoolFor(utils::Work work) {
    switch (work) {
      case utils::Work::kCallsService:
        return callers_;
      case utils::Work::kReload:
        return reloads_;
      default:
        return workers_;
    }
  }

  // The matched req answered by its redirect or a 404, without a handler.
  static void AnswerUnrouted(const RouteMatch& match, utils::HttpResponse& res) {
    if (match.kind == RouteMatch::Kind::kRedirect) {
      res.status = 301;
      res.location = match.location;
    } else {
      res.Write(404, "404 page not found");
    }
  }

  void Run(const Handler& handler, const utils::HttpRequest& req, utils::HttpResponse& res) const {
    try {
      handler(req, res);
    } catch (const utils::WouldBlock&) {
      throw;
    } catch (const std::exception& e) {
      res = utils::HttpResponse{};
      utils::InternalServerError(res, logger_, std::string("handler failed: ") + e.what());
    } catch (...) {
      res = utils::HttpResponse{};
      utils::InternalServerError(res, logger_, "handler failed");
    }
  }

  // Requests being answered, and while stopping one more for the stop
  // itself; the last one out after a stop ends serving.
  void Hold() { busy_.fetch_add(1); }
  void Release() {
    if (busy_.fetch_sub(1) == 1 && stopped_.load()) {
      for (auto& ctx : contexts_) ctx->stop();
    }
  }

  void BeginStop();

  const Router router_;
  const std::vector<Route> routes_;
  const utils::Logger logger_;
  // Declared before the pools and contexts, so that sessions destroyed with
  // them can still leave the registry.
  std::mutex sessions_mu_;
  std::unordered_set<Session*> sessions_;
  std::atomic<size_t> busy_{0};
  std::atomic<bool> stopped_{false};
  WorkerPool workers_;
  WorkerPool callers_;
  WorkerPool reloads_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;
  size_t next_ = 0;
  size_t active_ = 1;  // contexts with a running thread, in order
  bool accept_error_logged_ = false;
};

namespace {

constexpr char kReloadsWaiting[] = "Service unavailable: too many reloads waiting";
constexpr char kStopping[] = "Service unavailable: stopping";

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& core, tcp::socket socket) : core_(core), socket_(std::move(socket)) {}
  ~Session() {
    Done();
    std::lock_guard lock(core_.sessions_mu_);
    core_.sessions_.erase(this);
  }

  void Start() {
    {
      std::lock_guard lock(core_.sessions_mu_);
      core_.sessions_.insert(this);
    }
    // A worker's write takes what the socket takes at once and never waits
    // (asynchronous operations are not affected).
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    ReadNext();
  }

  // At shutdown, with no I/O thread running; or on the session's own thread.
  void Close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // On the session's own thread once the server stops: a connection with
  // no request being answered goes now, one with a request goes after its
  // answer.
  void OnStop() {
    if (worker_reading_.load() != 0) {
      // A worker is starting the connection's next read: looked at again
      // once it has, held so that serving cannot end before.
      core_.Hold();
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->OnStop();
        self->core_.Release();
      });
      return;
    }
    if (!busy_) Close();
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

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
    if (!FramingKnown(header)) {
      Answer(400, "400 Bad Request", false, false);
      return;
    }
    // A client that asked leave to send its body would otherwise wait out
    // its own timer (curl: a second) before sending it.
    if (!parser_->is_done() && header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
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
    // From here until its answer is written the request is in progress: a
    // stop waits for it.
    busy_ = true;
    ++turn_;
    core_.Hold();
    try {
      Handle(parser_->get());
    } catch (const std::exception& e) {
      // Out of memory or the like: this request fails, the service goes on.
      core_.logger_.Error("event", std::string("request failed: ") + e.what());
      Done();
      Close();
    }
  }

  void Handle(const http::request<DiscardBody>& hreq) {
    keep_alive_ = hreq.keep_alive();
    head_ = hreq.method() == http::verb::head;
    utils::HttpRequest req;
    req.method = std::string(hreq.method_string());
    const std::string target = OriginForm(hreq.target());
    const size_t q = target.find('?');
    req.path = Unescape(std::string_view(target).substr(0, q), false);
    std::string_view raw_query;
    if (q != std::string::npos) {
      raw_query = std::string_view(target).substr(q + 1);
      ParseQuery(raw_query, req.params);
    }
    const RouteMatch match = core_.router_.Match(req.path, raw_query);
    if (match.kind != RouteMatch::Kind::kHandler) {
      utils::HttpResponse res;
      ServerCore::AnswerUnrouted(match, res);
      Reply(std::move(res));
      return;
    }
    const Route& route = core_.routes_[match.handler];
    // A placed handler carries what placed it; a fixed one stays in the table.
    Placed placed;
    const Handler* handler = &route.handler;
    utils::Work work = route.work;
    if (route.place) {
      placed = route.place(req);
      handler = &placed.handler;
      work = placed.work;
    }
    if (work == utils::Work::kQuick || work == utils::Work::kCached) {
      utils::HttpResponse res;
      try {
        const utils::NoBlocking on_io_thread;
        core_.Run(*handler, req, res);
        Reply(std::move(res));
        return;
      } catch (const utils::WouldBlock&) {
        // Nothing was done yet: the request runs again where it may block.
        work = utils::Work::kBlocking;
      }
    }
    auto self = shared_from_this();
    // The request moves into the task; a refusal still names its path.
    std::string path = req.path;
    WorkerPool::Task task;
    task.refuse = [self] { self->ReplyFromAnyThread(503, kStopping); };
    if (route.place) {
      task.run = [self, req = std::move(req), fn = std::move(placed.handler), turn = turn_] {
        self->RunAndReply(fn, req, turn);
      };
    } else {
      task.run = [self, req = std::move(req), handler, turn = turn_] { self->RunAndReply(*handler, req, turn); };
    }
    switch (core_.PoolFor(work).Submit(std::move(task), core_.logger_)) {
      case WorkerPool::Submitted::kQueued:
        return;
      case WorkerPool::Submitted::kFull:
        core_.logger_.Error("event", "reload refused: too many reloads waiting");
        Reply({503, kReloadsWaiting, ""});
        return;
      case WorkerPool::Submitted::kClosed:
        Reply({503, kStopping, ""});
        return;
      case WorkerPool::Submitted::kNoThread: {
        utils::HttpResponse res;
        utils::InternalServerError(res, core_.logger_, "no worker thread for " + path);
        Reply(std::move(res));
        return;
      }
    }
  }

  // On a worker thread. Until the answer is posted back, the worker is the
  // only one at the session: no operation is pending on its socket, and the
  // I/O thread leaves a busy session alone (OnStop). The answer is written
  // here as far as the socket takes it without waiting, which spares the I/O
  // threads that write (and the wake of the client it costs); whatever the
  // socket did not take, and what follows the answer, goes on there.
  void RunAndReply(const Handler& handler, const utils::HttpRequest& req, uint32_t turn) {
    utils::HttpResponse res;
    try {
      core_.Run(handler, req, res);
    } catch (const utils::WouldBlock&) {
      // Nothing placed on a worker may give up; answered as a failure.
      res = utils::HttpResponse{};
      utils::InternalServerError(res, core_.logger_, "handler failed: gave up where it may block");
    }
    Prepare(res.status, std::move(res.body), keep_alive_, head_, std::move(res.location));
    serializer_.emplace(response_);
    beast::error_code ec;
    http::write(socket_, *serializer_, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      asio::post(socket_.get_executor(), [self = shared_from_this(), ec] { self->Written(ec); });
      return;
    }
    const bool whole = serializer_->is_done();
    if (whole && ReadNextHere(turn)) return;
    asio::post(socket_.get_executor(), [self = shared_from_this(), whole] {
      if (whole) {
        self->Written({});
        return;
      }
      http::async_write(self->socket_, *self->serializer_,
                        [self](beast::error_code write_ec, size_t) { self->Written(write_ec); });
    });
  }

  // On the worker that wrote the turn's whole answer: the connection's next
  // read is started here too, sparing the I/O thread a wake for it. A stop
  // closes idle connections from the I/O thread (OnStop), which must not
  // meet this start: the worker marks it first and then looks at the stop
  // (both sequentially consistent), so either it sees the stop and leaves
  // the rest to the I/O thread, or OnStop sees the mark and waits for it to
  // go. The mark carries the turn, so that a worker late to take it down
  // never takes down the one of the next request's worker.
  bool ReadNextHere(uint32_t turn) {
    if (!keep_alive_) return false;
    const uint32_t mark = (turn << 1) | 1;
    worker_reading_.store(mark);
    if (core_.stopped_.load()) {
      uint32_t expected = mark;
      worker_reading_.compare_exchange_strong(expected, 0);
      return false;
    }
    serializer_.reset();
    // Down before the read starts: its request sets it again, maybe at once.
    busy_ = false;
    ReadNext();
    // From here the session is the I/O thread's again: only the mark and the
    // core are touched, and the core's count goes down last.
    uint32_t expected = mark;
    worker_reading_.compare_exchange_strong(expected, 0);
    core_.Release();
    return true;
  }

  void ReplyFromAnyThread(int status, std::string body) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), status, body = std::move(body)]() mutable {
      self->Reply({status, std::move(body), ""});
    });
  }

  void Reply(utils::HttpResponse res) {
    Answer(res.status, std::move(res.body), keep_alive_, head_, std::move(res.location));
  }

  void Answer(int status, std::string body, bool keep_alive, bool head, std::string location = "") {
    Prepare(status, std::move(body), keep_alive, head, std::move(location));
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->Written(ec); });
  }

  // The answer in response_, as it goes out.
  void Prepare(int status, std::string body, bool keep_alive, bool head, std::string location) {
    // Once the server stops, an answer is a connection's last.
    if (core_.stopped_.load()) keep_alive = false;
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
  }

  // On the session's own thread, once the answer is with the kernel (or the
  // client is gone): done.
  void Written(beast::error_code ec) {
    serializer_.reset();
    Done();
    if (ec) return;  // the last reference goes with this handler
    if (!keep_alive_ || core_.stopped_.load()) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
      return;
    }
    ReadNext();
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

  void Done() {
    if (!busy_.exchange(false)) return;
    core_.Release();
  }

  ServerCore& core_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<DiscardBody>> parser_;
  http::response<http::string_body> response_;
  // An answer written in part on a worker thread, finished on the session's own.
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::vector<char> drain_;
  bool keep_alive_ = true;
  bool head_ = false;
  // A request read whole and not yet answered. Written on the session's own
  // thread, and by the worker that answers it; read by OnStop.
  std::atomic<bool> busy_{false};
  uint32_t turn_ = 0;  // requests read on the connection, on its own thread
  // Odd while a worker starts the connection's next read (see ReadNextHere).
  std::atomic<uint32_t> worker_reading_{0};
};

void Accept(ServerCore& core) {
  core.acceptor_->async_accept(core.Next(), [&core](beast::error_code ec, tcp::socket socket) {
    if (core.stopped_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: the kernel keeps the connection
      // queued; try again shortly rather than spin.
      if (!core.accept_error_logged_) {
        core.logger_.Error("event", "accept failed: " + ec.message());
        core.accept_error_logged_ = true;
      }
      core.retry_->expires_after(std::chrono::milliseconds(20));
      core.retry_->async_wait([&core](beast::error_code wait_ec) {
        if (!wait_ec) Accept(core);
      });
      return;
    }
    core.accept_error_logged_ = false;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
      std::make_shared<Session>(core, std::move(socket))->Start();
    } catch (const std::exception& e) {
      core.logger_.Error("event", std::string("cannot serve a connection: ") + e.what());
    }
    Accept(core);
  });
}

}  // namespace

// On the acceptor's I/O thread, once.
void ServerCore::BeginStop() {
  Hold();  // the stop's own share: serving cannot end before every session has heard of it
  beast::error_code ignored;
  acceptor_->close(ignored);
  retry_->cancel();
  // Not started, so nothing of them is lost: told to come again.
  reloads_.Close(true);
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mu_);
    for (Session* s : sessions_) {
      // One already going has answered all it will.
      if (auto held = s->weak_from_this().lock()) live.push_back(std::move(held));
    }
  }
  for (auto& s : live) {
    Hold();
    asio::post(s->executor(), [this, s] {
      s->OnStop();
      Release();
    });
  }
  Release();
}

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
  auto fail = [this, &core](const beast::error_code& ec) {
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
    core.acceptor_.emplace(std::move(acceptor));
    core.retry_.emplace(ctx);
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
        core.logger_.Error("event", std::string("connection failed: ") + e.what());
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
  beast::error_code ignored;
  core.acceptor_->close(ignored);
  core.retry_->cancel();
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
