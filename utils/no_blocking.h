#pragma once

// The mark a thread carries while it may not block (halvard/THREADS.md says
// which threads carry it and why), and the way code that would have to
// block there gives up: it throws WouldBlock before it has had any effect,
// and whoever set the mark runs it again on a thread that may block.

namespace utils {

// Thrown by work that may not block on this thread (MayBlock() is false) and
// would have to. Not a std::exception, so that a handler's or transform's
// catch of failures does not take it for one; what catches everything lets
// it pass.
struct WouldBlock {};

// Whether the calling thread may block: false while a NoBlocking lives on it.
bool MayBlock();

class NoBlocking {
 public:
  NoBlocking();
  ~NoBlocking();
  NoBlocking(const NoBlocking&) = delete;
  NoBlocking& operator=(const NoBlocking&) = delete;

 private:
  bool was_;
};

}  // namespace utils
