#pragma once

// A worker process kept between requests: for work that must be stoppable
// from outside (at a deadline, whatever it does) and must not touch the
// service's memory, but comes too often to pay a process start each time,
// such as running the merge script in an interpreter that cannot be
// interrupted.
//
// The worker is a program of its own, started through the process runner
// (utils/process.h): a clean process image that shares no lock, thread or
// memory with the service, in a process group of its own, killed with the
// thread that started it. It announces itself with an empty frame once it
// is ready, then answers requests one at a time over two pipes, its
// standard input and output. Its standard error is a pipe of its own, read
// only to tell how it ended. Both sides of the protocol are here: a frame is
// an 8-byte length in native byte order followed by that many bytes, one
// frame per request and one per answer.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fd.h"
#include "utils/result.h"

namespace utils {

class KeptWorker {
 public:
  // Starts the program argv (see StartChild) and waits, within
  // start_deadline, until it is ready; name stands for it in errors. A
  // program that ends first did not start: "<name>: ended before it was
  // ready: exit status 127: <what it wrote on standard error>"; one that
  // stays silent: "<name>: did not start within <deadline>, its process
  // group was killed".
  static Result<std::unique_ptr<KeptWorker>> Start(std::string name, const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds start_deadline);
  // Kills the child's group and reaps it.
  ~KeptWorker();
  KeptWorker(const KeptWorker&) = delete;
  KeptWorker& operator=(const KeptWorker&) = delete;

  // Sends one request, made of pieces sent back to back as one frame (so a
  // request is never copied together), and answers the reply, within
  // deadline and up to cap bytes. After an error the worker is unusable and
  // its child killed: "<name>: did not end within <deadline>, its process group
  // was killed", "<name>: answered N bytes, more than the M allowed", or
  // "<name>: ended without an answer" when the child died (followed by
  // ": <text>" when it wrote text on its standard error).
  Result<std::string> Call(const std::vector<std::string_view>& request, std::chrono::milliseconds deadline,
                           std::size_t cap);
  // Whether the last failed Call found the child already gone (its pipes
  // ended before the answer, or an earlier error had ended it). Only then
  // may another child succeed where this one failed: a missed deadline or
  // an oversized answer would come again.
  bool child_gone() const { return child_gone_; }
  // How many calls it answered.
  std::size_t answered() const { return answered_; }
  const std::string& name() const { return name_; }
  // Hangs up (POLLHUP) when the child ends. For watching idle workers.
  int answer_fd() const { return from_child_.get(); }
  // Ends the child (its group is killed), reaps it and answers how it
  // ended, with the text it wrote on its standard error: "exit status 127:
  // <text>", "signal: Killed". The worker is unusable afterwards.
  std::string End();

 private:
  // Of a worker's standard error, the part kept for an error.
  static constexpr std::size_t kErrorOutputCap = 1024;

  KeptWorker(std::string name, pid_t pid, Fd to_child, Fd from_child, Fd errors);
  // Waits for the empty frame that says the child is ready.
  Error AwaitReady(std::chrono::milliseconds deadline);
  // What the child wrote on its standard error so far, up to
  // kErrorOutputCap bytes, without its trailing line end; the rest is
  // dropped.
  std::string ErrorOutput();

  std::string name_;
  pid_t pid_;
  Fd to_child_;
  Fd from_child_;
  Fd errors_;
  bool ended_ = false;
  bool broken_ = false;
  bool child_gone_ = false;
  std::size_t answered_ = 0;
};

// The worker program's side: announces itself on standard output with an
// empty frame after the first prepare, then reads request frames from
// standard input and writes one answer frame for each to standard output,
// until the input ends. prepare (optional) runs before each wait, so work
// that does not depend on the request is done while nobody waits. serve answers pieces
// sent back to back as one frame; they stay valid until the next call of
// serve or prepare. Answers the program's exit status.
using ServeFrame = std::function<std::vector<std::string_view>(std::string& request)>;
int ServeFrames(const ServeFrame& serve, const std::function<void()>& prepare = nullptr);

// Writes one answer frame of pieces to fd, blocking; false on failure. For
// a worker that must answer from where it cannot return to ServeFrames.
bool WriteFrame(int fd, const std::vector<std::string_view>& pieces);

}  // namespace utils
