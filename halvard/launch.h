#pragma once

#include <string>

namespace halvard {

// Blocks SIGTERM and SIGINT in the calling thread; main calls it before any
// thread starts, so that only Launch's signal thread takes them.
void BlockStopSignals();

// The start-up sequence followed by serving. Returns when start-up fails
// fatally (configuration, current policy), when the listener stops, or after
// SIGTERM or SIGINT: then the children are ended, the listener stops
// accepting and the answers in progress finish. The program then ends
// normally. Every child process has ended when it returns.
void Launch(const std::string& conf, const std::string& log_level);

}  // namespace halvard
