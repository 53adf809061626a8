#pragma once

// Reloads, one at a time (THREADS.md). A reload holds the lane from its
// turn until its answer has been written or its connection is gone, so the
// next reload starts only then, and its answer never reaches its client
// before the one of the reload before it. The reloads waiting for their
// turn are held as their connections, no thread each, at most max_waiting
// of them. Safe from any thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "halvard/worker_pool.h"

namespace halvard {

class Session;

class ReloadLane {
 public:
  ReloadLane(size_t max_waiting, size_t stack_bytes);

  enum class Entered {
    kTurn,     // it runs now: the caller hands its work to thread()
    kWaiting,  // Session::TakeTurn is called when its turn comes
    kFull,     // max_waiting are waiting already
    kClosed,   // the server is stopping
  };
  Entered Enter(const std::shared_ptr<Session>& session);

  // The session's reload is over (its answer written, or its connection
  // gone), or, while it waits, it no longer wants its turn. Once for each
  // Enter; answers whether the session still held or waited for the lane.
  bool Leave(Session* session);

  // Takes no more reloads; the ones waiting are told (Session::RefuseStopping).
  void Close();
  // Drops the waiting ones and joins the thread.
  void Shutdown();

  // The one thread the reloads run on.
  WorkerPool& thread() { return thread_; }

 private:
  const size_t max_waiting_;
  std::mutex mu_;
  Session* current_ = nullptr;
  std::deque<std::shared_ptr<Session>> waiting_;
  bool closed_ = false;
  WorkerPool thread_;
};

}  // namespace halvard
