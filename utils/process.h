#pragma once

// Running other programs. Each call starts its own process in a process
// group of its own and waits for it up to a deadline (utils/limits.h); calls
// from several threads run side by side. Every running child is known, so
// StopChildren() can end them all when the service stops.

#include <chrono>
#include <cstddef>
#include <functional>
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

// Runs body in a forked child (a process group of its own, tracked like a
// program) under options' deadline and output cap; name stands for the
// program in errors. body writes its answer to the descriptor it is given (the child's standard output)
// and returns the child's exit status. Only for work that must be stoppable
// from outside (an interpreter that cannot be interrupted): the child may
// use only what survives a fork of a threaded process (no locks other
// threads may hold, no logging).
Result<std::string> RunForked(const std::string& name, const std::function<int(int out_fd)>& body,
                              const RunOptions& options);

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
