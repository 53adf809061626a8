#pragma once

// Running other programs. Each child leads a process group of its own, is
// known to a registry (so StopChildren() can end them all when the service
// stops) and is tied to the life of the thread that started it: when that
// thread ends, and so when the service ends in any way, even by SIGKILL, the
// kernel kills the child, and the guard process (utils/process_guard.h) kills
// what the child started in its group. Calls from several threads run side
// by side.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/limits.h"
#include "utils/result.h"
#include "utils/shell.h"

namespace utils {

// The limits of one run.
struct RunOptions {
  // At the deadline the child's whole process group is killed and reaped,
  // and the run fails with "<program>: did not end within <deadline>, its
  // process group was killed"; the output read so far is answered with it.
  std::chrono::milliseconds deadline = ProgramDeadline();
  // Bytes kept of each stream; the rest is read and dropped, and the run
  // logs that the output was cut.
  std::size_t output_cap = kProgramOutputCap;
  // Null: standard error shares standard output's pipe, in the order
  // written. Otherwise standard error is read from a pipe of its own into
  // this string, and the answer holds standard output only.
  std::string* error_output = nullptr;
  // Set: called with each line of standard output (without its "\n"; a last
  // line without one too) while the output streams, also past output_cap, so
  // a caller looking for lines finds them in an output of any length. A line
  // longer than output_cap is passed cut to that length.
  std::function<void(std::string_view line)> on_line;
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
  // fake that only implements Run ignores the limits, and its answer is
  // passed to options.on_line line by line.
  virtual Result<std::string> RunWith(const std::vector<std::string>& argv, const RunOptions& options);
};

// The runner that starts real processes: standard input from /dev/null, one
// pipe for standard output and error (two with RunOptions::error_output), no
// other inherited descriptors, the default SIGPIPE disposition, an empty
// signal mask and a process group of its own.
CommandRunner& SystemRunner();

// The descriptors a child started by StartChild gets as its standard
// streams; -1 for standard input is /dev/null.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts argv[0] (looked up in PATH when it has no "/") as SystemRunner
// does, with the given standard streams, and waits until it runs the
// program (at most start_deadline; then its group is killed). The child is
// registered until EndChild. It is killed when the calling thread ends, so a
// child meant to outlive one call is started from a thread that lives as
// long as the service. Errors: "the service is stopping", "exec:
// \"<program>\": <why>", "<program>: did not start within <deadline>, ...".
Result<pid_t> StartChild(const std::vector<std::string>& argv, const ChildStreams& streams,
                         std::chrono::milliseconds start_deadline);
// Kills the process group of a child from StartChild (whatever is left of
// it), reaps the child and answers its wait status. name stands for it in
// the error.
Result<int> EndChild(pid_t pid, const std::string& name);

// How a child ended, from its wait status: "exit status N", "signal: <name>".
std::string WaitStatusText(int status);

// Makes the guard that ends the children's process groups when this
// process is gone (utils/process_guard.h) now, instead of at the first
// child start. A program calls it first thing, when it is smallest and runs
// one thread: the guard is a copy of it. Safe from any thread; false when
// no guard could be made (a later start tries again).
bool GuardChildren();

// "30s" for whole seconds, else "300ms": how deadlines appear in errors.
std::string DeadlineText(std::chrono::milliseconds d);

// Kills the process group of every running child and makes every later start
// fail with "the service is stopping"; the runs in progress answer at once.
// Safe from any thread; called when the service stops.
void StopChildren();
// Whether StopChildren has been called: no child can start any more.
bool ChildrenStopped();

}  // namespace utils
