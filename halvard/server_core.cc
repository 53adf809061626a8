/*
 * Holds what every connection shares and runs the start and stop of serving. The router is built
 * from the route patterns in their order, so a match's index names its entry in routes_. busy_
 * counts requests in progress, and sessions Hold and Release around each request. BeginStop adds a
 * share of its own, so the count cannot reach zero before every live session has heard of the
 * stop. Once stopped_ is set, the Release that brings the count to zero stops every I/O context.
 * EndGrace then closes sessions still writing.
 */
#include "halvard/server_core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "halvard/session.h"
#include "utils/duration.h"
#include "utils/no_blocking.h"

namespace halvard {
namespace {

namespace asio = boost::asio;

// One I/O thread per core, at most this many: they only parse and answer.
constexpr size_t kMaxIoThreads = 4;

std::vector<std::string> PatternsOf(const std::vector<Route>& routes) {
  std::vector<std::string> patterns;
  for (const auto& r : routes) patterns.push_back(r.pattern);
  return patterns;
}

}  // namespace

ServerCore::ServerCore(std::vector<Route> routes_in, utils::Logger logger_in, const HttpServer::Options& options)
    : router_(PatternsOf(routes_in)),
      routes_(std::move(routes_in)),
      logger_(std::move(logger_in)),
      write_deadline_(options.write_deadline),
      stop_grace_(options.stop_grace),
      workers_(options.max_workers, 0, options.worker_stack_bytes),
      callers_(options.max_callers, 0, options.worker_stack_bytes),
      reloads_(options.max_waiting_reloads, options.worker_stack_bytes) {
  // hardware_concurrency may answer 0, and the clamp makes that 1. On 16 cores the result is 4,
  // unless options.io_threads sets the count.
  const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
  const size_t n = options.io_threads > 0 ? options.io_threads : cores;
  for (size_t i = 0; i < n; ++i) {
    // The hint of 1 matches the single thread that runs each context.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, run() would return as soon as a context had no pending work.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

WorkerPool& ServerCore::PoolFor(Runs runs) {
  // Every placement other than kCaller is given the general worker pool.
  switch (runs) {
    case Runs::kCaller:
      return callers_;
    default:
      return workers_;
  }
}

void ServerCore::AnswerUnrouted(const RouteMatch& match, utils::HttpResponse& res) {
  if (match.kind == RouteMatch::Kind::kRedirect) {
    res.status = 301;
    res.location = match.location;
  } else {
    res.Write(404, "404 page not found");
  }
}

void ServerCore::Run(const Handler& handler, const utils::HttpRequest& req, utils::HttpResponse& res) const {
  try {
    handler(req, res);
  } catch (const utils::WouldBlock&) {
    throw;
  } catch (const std::exception& e) {
    // The handler's partial answer is wiped before the 500 is written.
    res = utils::HttpResponse{};
    utils::InternalServerError(res, logger_, std::string("handler failed: ") + e.what());
  } catch (...) {
    res = utils::HttpResponse{};
    utils::InternalServerError(res, logger_, "handler failed");
  }
}

void ServerCore::Release() {
  // fetch_sub returns the value before the decrement, so 1 means this was the last share. With the
  // stop's share plus two requests, the third Release ends serving.
  if (busy_.fetch_sub(1) == 1 && stopped_.load()) {
    for (auto& ctx : contexts_) ctx->stop();
  }
}

void ServerCore::BeginStop() {
  Hold();  // the stop's own share: serving cannot end before every session has heard of it
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  retry_->cancel();
  // Not started, so nothing of them is lost: told to come again.
  reloads_.Close();
  grace_->expires_after(stop_grace_);
  grace_->async_wait([this](boost::system::error_code ec) {
    if (!ec) EndGrace();
  });
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mu_);
    for (Session* s : sessions_) {
      // One already going has answered all it will.
      if (auto held = s->weak_from_this().lock()) live.push_back(std::move(held));
    }
  }
  for (auto& s : live) {
    // Each pending notice holds a share until OnStop has run, so serving cannot end while a notice
    // is still queued.
    Hold();
    asio::post(s->executor(), [this, s] {
      s->OnStop();
      Release();
    });
  }
  Release();
}

void ServerCore::EndGrace() {
  grace_over_.store(true);
  // The stop's own share went once every session had heard of it.
  const size_t in_progress = busy_.load();
  // Zero means every request has been answered, and nothing needs to be cut short.
  if (in_progress == 0) return;
  logger_.Warn("event", "stop: " + std::to_string(in_progress) + " requests still in progress after " +
                            utils::FormatDuration(stop_grace_) + ": answers their clients have not taken are dropped");
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mu_);
    for (Session* s : sessions_) {
      if (auto held = s->weak_from_this().lock()) live.push_back(std::move(held));
    }
  }
  // OnGraceOver closes only the sessions still writing an answer.
  for (auto& s : live) asio::post(s->executor(), [s] { s->OnGraceOver(); });
}

}  // namespace halvard
