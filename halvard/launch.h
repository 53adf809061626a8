#pragma once

#include <string>

namespace halvard {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; main calls it before any
// thread starts, so that only Launch's signal thread takes them.
void BlockStopSignals();

// The start-up sequence followed by serving. Returns when start-up fails
// fatally (configuration, current policy), when the listener stops, or after
// SIGTERM, SIGINT or SIGHUP: then the listener stops accepting and the
// requests in progress finish and write their answers (a signal during
// start-up ends the children at once instead). The program then ends
// normally. Every child process has ended when it returns.
void Launch(const std::string& conf, const std::string& log_level);

}  // namespace halvard
