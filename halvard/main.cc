#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "halvard/launch.h"
#include "halvard/options.h"

int main(int argc, char** argv) {
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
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
