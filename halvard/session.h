#pragma once

// One connection of the listener, from its accept to its close: it reads
// requests one at a time, routes each, answers it on its I/O thread or hands
// it to the pool that the placement table names (THREADS.md), and writes the
// answers in order. Every call but RunAndReply's is on the connection's I/O
// thread.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvard/request.h"
#include "halvard/router.h"
#include "halvard/worker_pool.h"
#include "utils/http.h"

namespace halvard {

class ServerCore;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  Session(ServerCore& core, Socket socket);
  ~Session();

  // Registers the session with the core and reads its first request.
  void Start();

  // At shutdown, with no I/O thread running; or on the session's own thread.
  void Close();

  // On the session's own thread once the server stops: a connection with
  // no request being answered goes now, one with a request goes after its
  // answer.
  void OnStop();

  Socket::executor_type executor() { return socket_.get_executor(); }

  // On the session's own thread once a stop's grace has passed: an answer
  // still being written goes no further, and its connection closes.
  void OnGraceOver();

  // From any thread: the reload that waits here has its turn on the reload
  // lane now.
  void TakeTurn();
  // From any thread: the reload that waits here is answered 503, since the
  // server stops.
  void RefuseStopping();

 private:
  void ReadNext();
  void KeepBufferSmall();
  // Parses what the buffer holds, then reads more where the request is not whole.
  void Parse();
  void ReadSome();
  void OnRequest();
  void Handle(DecodedRequest& decoded);
  // While the request's reload waits for its turn: whether its client is
  // still there.
  void WatchWhileWaiting();
  void StopWatching();
  // Hands the request's work to the thread that runs it.
  void Submit(WorkerPool& pool, std::function<void()> run, const std::string& path);
  void RunAndReply(const Handler& handler, const utils::HttpRequest& req, uint32_t turn, bool calls_service);
  bool ReadNextHere(uint32_t turn);
  void ReplyFromAnyThread(int status, std::string body);
  void Reply(utils::HttpResponse res);
  void Answer(int status, std::string body, bool keep_alive, bool head, std::string location = "");
  void Prepare(int status, std::string body, bool keep_alive, bool head, std::string location);
  // After the first, non-waiting write of an answer: done, or the rest
  // written as the client takes it (ContinueWrite).
  void AfterFirstWrite(boost::beast::error_code ec);
  void ContinueWrite();
  void WriteSome();
  void WatchWrite();
  void EndWrite();
  void Written(boost::beast::error_code ec);
  void Drain();
  void Done();

  ServerCore& core_;
  Socket socket_;
  boost::beast::flat_buffer buffer_;
  RequestReader reader_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  // An answer written in part on a worker thread, finished on the session's own.
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer_;
  std::vector<char> drain_;
  // An answer is being written as its client takes it (on the I/O thread):
  // the write deadline runs from its last progress.
  bool writing_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  std::optional<boost::asio::steady_timer> write_timer_;
  bool keep_alive_ = true;
  bool head_ = false;
  // A request read whole and not yet answered. Written on the session's own
  // thread, and by the worker that answers it; read by OnStop.
  std::atomic<bool> busy_{false};
  uint32_t turn_ = 0;  // requests read on the connection, on its own thread
  // Set by the request's route when it arrived: called once its answer has
  // been written or will never be (Done).
  std::function<void()> finish_;
  // The request entered the reload lane, and leaves it in Done.
  bool on_lane_ = false;
  // The reload's work, kept while it waits for its turn.
  std::function<void()> lane_run_;
  // A wait for the client's bytes or its close is pending (WatchWhileWaiting).
  bool watching_ = false;
  // Odd while a worker starts the connection's next read (see ReadNextHere).
  std::atomic<uint32_t> worker_reading_{0};
};

}  // namespace halvard
