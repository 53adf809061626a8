#include "halvard/session.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "halvard/server_core.h"
#include "utils/duration.h"
#include "utils/loopback_client.h"
#include "utils/no_blocking.h"

namespace halvard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr char kTextPlain[] = "text/plain; charset=utf-8";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char kReloadsWaiting[] = "Service unavailable: too many reloads waiting";
constexpr char kStopping[] = "Service unavailable: stopping";
// What one read asks of the socket at most, as Beast's own reads do.
constexpr size_t kReadChunkBytes = 65536;
// The read buffer an idle connection keeps at most.
constexpr size_t kKeptBufferBytes = 8 * 1024;
// What the last answer's reader takes at a time of what its client still sends.
constexpr size_t kDrainBytes = 4 * 1024;

}  // namespace

Session::Session(ServerCore& core, Socket socket) : core_(core), socket_(std::move(socket)) {}

Session::~Session() {
  Done();
  std::lock_guard lock(core_.sessions_mu_);
  core_.sessions_.erase(this);
}

void Session::Start() {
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

void Session::Close() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Session::OnStop() {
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

void Session::ReadNext() {
  reader_.Next();
  KeepBufferSmall();
  Parse();
}

// A request with large headers grew the buffer: an idle connection does not
// keep that size.
void Session::KeepBufferSmall() {
  if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
}

void Session::Parse() {
  RequestReader::State state = RequestReader::State::kNeedMore;
  try {
    if (buffer_.size() > 0) buffer_.consume(reader_.Feed(buffer_.data(), state));
  } catch (const std::exception& e) {
    // Out of memory: this connection ends, the service goes on.
    core_.LogFault(utils::LogLevel::kError, std::string("connection failed: ") + e.what());
    Close();
    return;
  }
  switch (state) {
    case RequestReader::State::kNeedMore:
      ReadSome();
      return;
    case RequestReader::State::kContinue:
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code write_ec, size_t) {
                          if (!write_ec) self->Parse();
                        });
      return;
    case RequestReader::State::kRefused:
      Answer(reader_.refusal().status, reader_.refusal().body, false, false);
      return;
    case RequestReader::State::kDone:
      OnRequest();
      return;
  }
}

void Session::ReadSome() {
  const auto space = buffer_.prepare(beast::read_size(buffer_, kReadChunkBytes));
  socket_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
    // The client closed or the connection failed, whether or not a request
    // had begun: nothing is answered.
    if (ec) {
      self->Close();
      return;
    }
    self->buffer_.commit(n);
    self->Parse();
  });
}

void Session::OnRequest() {
  // From here until its answer is written the request is in progress: a
  // stop waits for it.
  busy_ = true;
  ++turn_;
  core_.Hold();
  try {
    Handle(reader_.request());
  } catch (const std::exception& e) {
    // Out of memory or the like: this request fails, the service goes on.
    core_.LogFault(utils::LogLevel::kError, std::string("request failed: ") + e.what());
    Done();
    Close();
  }
}

void Session::Handle(DecodedRequest& decoded) {
  keep_alive_ = decoded.keep_alive;
  head_ = decoded.head;
  utils::HttpRequest req = std::move(decoded.request);
  const RouteMatch match = core_.router_.Match(req.path, decoded.raw_query);
  if (match.kind != RouteMatch::Kind::kHandler) {
    utils::HttpResponse res;
    ServerCore::AnswerUnrouted(match, res);
    Reply(std::move(res));
    return;
  }
  const Route& route = core_.routes_[match.handler];
  if (route.arrive) finish_ = route.arrive(req);
  // A placed handler carries what placed it; a fixed one stays in the table.
  Placed placed;
  const Handler* handler = &route.handler;
  Work work = route.work;
  if (route.place) {
    placed = route.place(req);
    handler = &placed.handler;
    work = placed.work;
  }
  Runs runs = Placement(work);
  if (runs == Runs::kIoThread || runs == Runs::kIoThreadOrWorker) {
    utils::HttpResponse res;
    try {
      const utils::NoBlocking on_io_thread;
      core_.Run(*handler, req, res);
      Reply(std::move(res));
      return;
    } catch (const utils::WouldBlock&) {
      // Nothing was done yet: the request runs again where it may block.
      runs = Runs::kWorker;
    }
  }
  auto self = shared_from_this();
  // The request moves into the work; a refusal still names its path.
  std::string path = req.path;
  std::function<void()> run;
  const bool calls_service = runs == Runs::kCaller;
  if (route.place) {
    run = [self, req = std::move(req), fn = std::move(placed.handler), turn = turn_, calls_service] {
      self->RunAndReply(fn, req, turn, calls_service);
    };
  } else {
    run = [self, req = std::move(req), handler, turn = turn_, calls_service] {
      self->RunAndReply(*handler, req, turn, calls_service);
    };
  }
  if (runs != Runs::kReloadLane) {
    Submit(core_.PoolFor(runs), std::move(run), path);
    return;
  }
  switch (core_.reloads_.Enter(self)) {
    case ReloadLane::Entered::kTurn:
      on_lane_ = true;
      Submit(core_.reloads_.thread(), std::move(run), path);
      return;
    case ReloadLane::Entered::kWaiting:
      on_lane_ = true;
      lane_run_ = std::move(run);
      WatchWhileWaiting();
      return;
    case ReloadLane::Entered::kFull:
      core_.logger_.Error("event", "reload refused: too many reloads waiting");
      Reply({503, kReloadsWaiting, ""});
      return;
    case ReloadLane::Entered::kClosed:
      Reply({503, kStopping, ""});
      return;
  }
}

void Session::Submit(WorkerPool& pool, std::function<void()> run, const std::string& path) {
  WorkerPool::Task task;
  task.run = std::move(run);
  task.refuse = [self = shared_from_this()] { self->ReplyFromAnyThread(503, kStopping); };
  switch (pool.Submit(std::move(task), core_.logger_)) {
    case WorkerPool::Submitted::kQueued:
      return;
    case WorkerPool::Submitted::kFull:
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

void Session::TakeTurn() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // Refused or dropped meanwhile: nothing runs.
    if (!self->lane_run_) return;
    // Nothing is pending on the socket while the reload thread answers.
    self->StopWatching();
    self->Submit(self->core_.reloads_.thread(), std::move(self->lane_run_), "/reload");
    self->lane_run_ = nullptr;
  });
}

void Session::RefuseStopping() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->lane_run_ = nullptr;
    self->StopWatching();
    self->Reply({503, kStopping, ""});
  });
}

// A client that closes its connection (or resets it) while its reload waits
// has gone: the reload is dropped and frees its place. One that sends more
// meanwhile (a request after it) is still there; it is looked at no more.
void Session::WatchWhileWaiting() {
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (!self->watching_ || ec == asio::error::operation_aborted) return;
    char byte = 0;
    const ssize_t n = ec ? -1 : recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (!ec && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      self->WatchWhileWaiting();
      return;
    }
    self->watching_ = false;
    if (n > 0) return;
    self->core_.LogFault(utils::LogLevel::kWarn, "reload dropped: its client has gone while it waited");
    self->lane_run_ = nullptr;
    self->Done();
    self->Close();
  });
}

void Session::StopWatching() {
  if (!watching_) return;
  watching_ = false;
  beast::error_code ignored;
  socket_.cancel(ignored);
}

// On a worker thread. Until the answer is posted back, the worker is the
// only one at the session: no operation is pending on its socket, and the
// I/O thread leaves a busy session alone (OnStop). The answer is written
// here as far as the socket takes it without waiting, which spares the I/O
// threads that write (and the wake of the client it costs); whatever the
// socket did not take, and what follows the answer, goes on there.
void Session::RunAndReply(const Handler& handler, const utils::HttpRequest& req, uint32_t turn, bool calls_service) {
  utils::HttpResponse res;
  const uint64_t unanswered = calls_service ? utils::UnansweredCallsOfThisThread() : 0;
  try {
    core_.Run(handler, req, res);
  } catch (const utils::WouldBlock&) {
    // Nothing placed on a worker may give up; answered as a failure.
    res = utils::HttpResponse{};
    utils::InternalServerError(res, core_.logger_, "handler failed: gave up where it may block");
  }
  // A stop closes the listener and the idle connections, so a call back
  // into the service made during it may find no one to answer; what the
  // handler made of that is no answer to give.
  if (calls_service && core_.stopped_.load() && utils::UnansweredCallsOfThisThread() != unanswered) {
    res = {503, kStopping, ""};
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
  // A request that its route times, or that holds the reload lane, ends on
  // the I/O thread (Done).
  if (whole && !finish_ && !on_lane_ && ReadNextHere(turn)) return;
  asio::post(socket_.get_executor(), [self = shared_from_this(), whole] {
    if (whole) {
      self->Written({});
    } else {
      self->ContinueWrite();
    }
  });
}

// On the worker that wrote the turn's whole answer: the connection's next
// read is started here too, sparing the I/O thread a wake for it. A stop
// closes idle connections from the I/O thread (OnStop), which must not
// meet this start: the worker marks it first and then looks at the stop
// (both sequentially consistent), so either it sees the stop and leaves
// the rest to the I/O thread, or OnStop sees the mark and waits for it to
// go. The mark carries the turn, so that a worker late to take it down
// never takes down the one of the next request's worker. A request already
// waiting in the buffer is parsed on the I/O thread, where requests run.
bool Session::ReadNextHere(uint32_t turn) {
  if (!keep_alive_) return false;
  const uint32_t mark = (turn << 1) | 1;
  worker_reading_.store(mark);
  if (core_.stopped_.load()) {
    uint32_t expected = mark;
    worker_reading_.compare_exchange_strong(expected, 0);
    return false;
  }
  serializer_.reset();
  response_ = {};
  // Down before the read starts: its request sets it again, maybe at once.
  busy_ = false;
  reader_.Next();
  KeepBufferSmall();
  if (buffer_.size() > 0) {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Parse(); });
  } else {
    ReadSome();
  }
  // From here the session is the I/O thread's again: only the mark and the
  // core are touched, and the core's count goes down last.
  uint32_t expected = mark;
  worker_reading_.compare_exchange_strong(expected, 0);
  core_.Release();
  return true;
}

void Session::ReplyFromAnyThread(int status, std::string body) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), status, body = std::move(body)]() mutable {
    self->Reply({status, std::move(body), ""});
  });
}

void Session::Reply(utils::HttpResponse res) {
  Answer(res.status, std::move(res.body), keep_alive_, head_, std::move(res.location));
}

// On the session's own thread: the answer goes out as far as the socket
// takes it at once, the rest as the client reads it.
void Session::Answer(int status, std::string body, bool keep_alive, bool head, std::string location) {
  Prepare(status, std::move(body), keep_alive, head, std::move(location));
  serializer_.emplace(response_);
  beast::error_code ec;
  http::write(socket_, *serializer_, ec);
  AfterFirstWrite(ec);
}

void Session::AfterFirstWrite(beast::error_code ec) {
  const bool failed = ec && ec != asio::error::would_block && ec != asio::error::try_again;
  if (!failed && !serializer_->is_done()) {
    ContinueWrite();
    return;
  }
  if (failed || buffer_.size() == 0) {
    // The next read starts at once; no request waits to be run from here.
    Written(failed ? ec : beast::error_code{});
    return;
  }
  // A pipelined request waits: it runs from a fresh call, so that a long
  // pipeline never deepens this one.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Written({}); });
}

// On the session's own thread, with part of the answer still to go: written
// as the client takes it, until the write deadline passes without progress
// or a stop's grace is over.
void Session::ContinueWrite() {
  if (core_.grace_over_.load()) {
    Close();
    Written(asio::error::operation_aborted);
    return;
  }
  writing_ = true;
  last_progress_ = std::chrono::steady_clock::now();
  if (!write_timer_) write_timer_.emplace(socket_.get_executor());
  write_timer_->expires_at(last_progress_ + core_.write_deadline_);
  WatchWrite();
  WriteSome();
}

void Session::WriteSome() {
  http::async_write_some(socket_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (!ec && !self->serializer_->is_done()) {
      if (n > 0) self->last_progress_ = std::chrono::steady_clock::now();
      self->WriteSome();
      return;
    }
    self->EndWrite();
    self->Written(ec);
  });
}

// The write deadline: looked at when it would pass, and moved on as long as
// the client takes some of the answer.
void Session::WatchWrite() {
  write_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->writing_) return;
    const auto due = self->last_progress_ + self->core_.write_deadline_;
    if (std::chrono::steady_clock::now() < due) {
      self->write_timer_->expires_at(due);
      self->WatchWrite();
      return;
    }
    self->core_.LogFault(utils::LogLevel::kWarn, "connection closed: its client took none of its answer for " +
                                                     utils::FormatDuration(self->core_.write_deadline_));
    // The write in progress ends with an error, and the session with it.
    self->Close();
  });
}

void Session::EndWrite() {
  writing_ = false;
  write_timer_->cancel();
}

void Session::OnGraceOver() {
  if (writing_) Close();
}

// The answer in response_, as it goes out.
void Session::Prepare(int status, std::string body, bool keep_alive, bool head, std::string location) {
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
void Session::Written(beast::error_code ec) {
  serializer_.reset();
  // An idle connection keeps nothing of its last answer.
  response_ = {};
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
void Session::Drain() {
  drain_.resize(kDrainBytes);
  socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (!ec) self->Drain();
  });
}

// The request's answer has been written, or never will be: what its route
// asked for at its end, the reload lane freed for the next, and the stop
// told, in this order.
void Session::Done() {
  if (!busy_.exchange(false)) return;
  if (finish_) {
    auto finish = std::move(finish_);
    finish_ = nullptr;
    finish();
  }
  if (on_lane_) {
    on_lane_ = false;
    lane_run_ = nullptr;
    core_.reloads_.Leave(this);
  }
  core_.Release();
}

}  // namespace halvard
