#pragma once

// Where the server runs each request's work: the one placement table. A
// route states what its work does (Work), a transform what it does
// (transform::Effect); the table below decides the thread from that alone.
// THREADS.md beside this file tells the whole thread model.

#include "transform/effect.h"

namespace halvard {

// What answering a request does, as its route states it.
enum class Work {
  kQuick,         // reads only memory (and may stat a file of the product tree)
  kCached,        // reads a parsed copy of a file, current unless the file changed
  kBlocking,      // may block: a lock, a file's contents, a child process, but never this service
  kCallsService,  // waits on this service's own answer to another request (a loopback request)
  kReload,        // a policy reload
};

// The threads that run it (THREADS.md).
enum class Runs {
  kIoThread,          // the I/O thread that read the request, which may not block there
  kIoThreadOrWorker,  // the I/O thread; where it would block it gives up before any effect
                      // (utils::WouldBlock) and runs again on a worker
  kWorker,            // the worker pool
  kCaller,            // the callers' pool, apart from the workers its inner requests need
  kReloadLane,        // the one reload thread, one reload at a time
};

// The I/O threads serve every connection, so whatever runs on one must end
// in a time bounded by its own CPU work: it reads memory and may stat a file
// (which the kernel answers from its caches or one disk read), but never
// reads a file's contents, takes a lock that another thread holds across
// such a read, starts a process or waits on another thread or on this
// service. A request waiting on this service's answer to an inner request
// never holds a thread that the inner request needs: it runs on a pool of
// its own. (An inner request that itself calls the service would share that
// pool; no route's work does that.)
constexpr Runs Placement(Work work) {
  switch (work) {
    case Work::kQuick:
      return Runs::kIoThread;
    case Work::kCached:
      return Runs::kIoThreadOrWorker;
    case Work::kBlocking:
      return Runs::kWorker;
    case Work::kCallsService:
      return Runs::kCaller;
    case Work::kReload:
      return Runs::kReloadLane;
  }
  return Runs::kWorker;
}

// The work of a request that runs a transform of this effect.
constexpr Work WorkOf(transform::Effect effect) {
  switch (effect) {
    case transform::Effect::kReadsMemory:
      return Work::kQuick;
    case transform::Effect::kReadsCachedCopy:
      return Work::kCached;
    case transform::Effect::kMayBlock:
      return Work::kBlocking;
    case transform::Effect::kCallsService:
      return Work::kCallsService;
  }
  return Work::kBlocking;
}

}  // namespace halvard
