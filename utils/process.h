#pragma once

// Running other programs. Each call starts its own process in a process
// group of its own and waits for it up to a deadline (utils/limits.h); calls
// from several threads run side by side. Every running child is known, so
// StopChildren() can end them all when the service stops.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/limits.h"
#include "utils/result.h"

namespace utils {

// The limits of one run.
struct RunOptions {
  // At the deadline the child's whole process group is killed and reaped,
  // and the run fails with "<program>: did not end within <deadline>, its
  // process group was killed"; the output read so far is answered with it.
  std::chrono::milliseconds deadline = ProgramDeadline();
  // Bytes kept of each stream; the rest is read and dropped.
  std::size_t output_cap = kProgramOutputCap;
  // Null: standard error shares standard output's pipe, in the order
  // written. Otherwise standard error is read from a pipe of its own into
  // this string, and the answer holds standard output only.
  std::string* error_output = nullptr;
};

// Starts programs from an argument vector (no shell). Tests substitute a fake.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up in PATH when it has no "/") with argv, the
  // service's environment and working directory. Answers standard output and
  // standard error together in the order written, and an error when the
  // program could not start or ended with a non-zero status ("exit status N",
  // "signal: <name>"); the output read so far is answered with the error.
  virtual Result<std::string> Run(const std::vector<std::string>& argv) = 0;

  // Run with explicit limits; Run(argv) is RunWith(argv, RunOptions{}). A
  // fake that only implements Run ignores the options.
  virtual Result<std::string> RunWith(const std::vector<std::string>& argv, const RunOptions& options) {
    (void)options;
    return Run(argv);
  }
};

// The runner that starts real processes: standard input from /dev/null, one
// pipe for standard output and error (two with RunOptions::error_output), no
// other inherited descriptors, the default SIGPIPE disposition, an empty
// signal mask and a process group of its own.
CommandRunner& SystemRunner();

// A forked child (a process group of its own, tracked like a program) that
// answers requests one at a time, for work that must be stoppable from
// outside but is too frequent to pay a fork each time (an interpreter that
// cannot be interrupted). The child may use only what survives a fork of a
// threaded process: no locks other threads may hold, no logging.
//
// Frames on both pipes are an 8-byte native length followed by the bytes.
// One object is used by one thread at a time.
class ForkedWorker {
 public:
  // Serves requests in the child: answers the reply to one request.
  using Serve = std::function<std::string(std::string_view request)>;

  // Forks the child; name stands for it in errors. prepare (optional) runs
  // in the child before it waits for each request, so work that does not
  // depend on the request is done while nobody waits.
  static Result<std::unique_ptr<ForkedWorker>> Start(std::string name, const Serve& serve,
                                                     const std::function<void()>& prepare = nullptr);
  // Kills the child's group and reaps it.
  ~ForkedWorker();
  ForkedWorker(const ForkedWorker&) = delete;
  ForkedWorker& operator=(const ForkedWorker&) = delete;

  // Sends request and answers the reply, within deadline and up to cap
  // bytes. After an error the worker is unusable and its child killed:
  // "<name>: did not end within 30s, its process group was killed",
  // "<name>: answered N bytes, more than the M allowed", or "<name>: ended
  // without an answer" when the child died.
  Result<std::string> Call(std::string_view request, std::chrono::milliseconds deadline, std::size_t cap);
  // Whether the last failed Call found the child already gone (its pipes
  // ended before the answer, or an earlier error had ended it). Only then
  // may a new child succeed where this one failed: a missed deadline or an
  // oversized answer would come again.
  bool child_gone() const { return child_gone_; }
  const std::string& name() const { return name_; }

 private:
  ForkedWorker(std::string name, int pid, int to_child, int from_child);
  std::string name_;
  int pid_;
  int to_child_;
  int from_child_;
  bool broken_ = false;
  bool child_gone_ = false;
};

// Kills the process group of every running child and makes every later start
// fail with "the service is stopping"; the runs in progress answer at once.
// Safe from any thread; called when the service stops.
void StopChildren();
// Lets children start again after StopChildren(); for tests only.
void AllowChildrenForTest();
// How many children are running now.
std::size_t RunningChildren();

// Runs cmd through "bash -c". Only for command lines that the service itself
// composes from trusted parts; anything carrying outside input goes through
// CommandRunner::Run with an argument vector. Logs the command (credentials
// in URLs removed) at debug level.
Result<std::string> ExecBashCmd(const std::string& cmd, CommandRunner& runner = SystemRunner());

// The command line with every "user:password@" of a URL ("scheme://user:pw@host")
// removed, for logging.
std::string RedactCredentials(std::string_view text);

}  // namespace utils
