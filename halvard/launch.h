#pragma once

#include <chrono>
#include <string>

#include "utils/limits.h"

namespace halvard {

// The deadlines a launch puts in force for every program and merge script
// the service runs (utils/limits.h). The shipped program keeps the
// constants; a test program built from the same code shortens them, so that
// a stuck program or script ends within a test's time.
struct Deadlines {
  std::chrono::milliseconds program = utils::kProgramDeadline;
  std::chrono::milliseconds merge = utils::kMergeDeadline;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; main calls it before any
// thread starts, so that only Launch's signal thread takes them.
void BlockStopSignals();

// The start-up sequence followed by serving. Returns when start-up fails
// fatally (configuration, current policy), when the listener stops, or after
// SIGTERM, SIGINT or SIGHUP: then the listener stops accepting, the requests
// in progress have utils::kStopGrace to finish, and every child is ended (a
// reload or upload still waiting on one fails at once, and a reload's answer
// is written); a stop that has not ended within utils::kStopBound ends the
// program. A signal before serving begins ends the children at once and
// start-up before the start-up event and the bind. The program then ends
// normally. Every child process has ended when it returns.
void Launch(const std::string& conf, const std::string& log_level, const Deadlines& deadlines = {});

// The whole program from its command line, for main: sets the process up
// before any thread starts (memory, signals), parses -conf and -log (see
// options.h) and launches with deadlines. Answers the exit status: 2 for a
// bad command line, after the usage on standard error; 0 however the
// service ends, so that a supervisor restarts on status alone.
int RunProgram(int argc, char** argv, const Deadlines& deadlines);

}  // namespace halvard
