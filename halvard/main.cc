#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "halvard/launch.h"
#include "halvard/options.h"
#include "utils/limits.h"

int main(int argc, char** argv) {
  // A reload handles documents of several MiB. With glibc's sliding mmap
  // threshold, the first large free raises the threshold, and later
  // documents of that size come from the thread arenas, which keep the
  // pages: resident memory climbed with each reload. A fixed threshold
  // maps every large buffer on its own and returns it when freed; set
  // before any thread starts.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // The stop signals are taken by one thread of the service (see Launch);
  // blocked here, before any thread starts, so every thread inherits the mask.
  halvard::BlockStopSignals();
  // Tests of the built service shorten the program and merge deadlines, so
  // that a stuck program or script ends within the test's time.
  if (const char* ms = std::getenv("HALVARD_TEST_DEADLINE_MS"); ms != nullptr && std::atoi(ms) > 0) {
    utils::SetDeadlinesForTest(std::chrono::milliseconds(std::atoi(ms)), std::chrono::milliseconds(std::atoi(ms)));
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = halvard::ParseOptions(args);
  if (!parsed.ok) {
    if (!parsed.complaint.empty()) std::cerr << parsed.complaint << "\n";
    std::cerr << halvard::Usage(argc > 0 ? argv[0] : "halvard");
    return 2;
  }
  halvard::Launch(parsed.options.conf, parsed.options.log);
  // Every end of the service is a normal exit: a supervisor restarts on status alone.
  return 0;
}
