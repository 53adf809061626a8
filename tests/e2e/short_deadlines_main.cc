// halvard_short_deadlines <milliseconds> <halvard's options>: the service's
// own program code with the program and merge deadlines shortened to the
// given time, so that end-to-end tests see a stuck program or merge script
// end the way the shipped service ends it, within the test's time. Built
// for the tests only; never installed.

#include <cstdlib>

#include "halvard/launch.h"

int main(int argc, char** argv) {
  const int ms = argc > 1 ? std::atoi(argv[1]) : 0;
  if (ms <= 0) return 2;
  // The deadline is not one of halvard's options: the rest is its command line.
  argv[1] = argv[0];
  const std::chrono::milliseconds deadline(ms);
  return halvard::RunProgram(argc - 1, argv + 1, halvard::Deadlines{deadline, deadline});
}
