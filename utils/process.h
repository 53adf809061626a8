#pragma once

// Running other programs. Each call starts its own process and waits for it
// without a time limit; calls from several threads run side by side.

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace utils {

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
};

// The runner that starts real processes: standard input from /dev/null, one
// pipe for standard output and error, no other inherited descriptors, the
// default SIGPIPE disposition and an empty signal mask.
CommandRunner& SystemRunner();

// Runs cmd through "bash -c". Only for command lines that the service itself
// composes from trusted parts; anything carrying outside input goes through
// CommandRunner::Run with an argument vector. Logs the command (credentials
// in URLs removed) at debug level.
Result<std::string> ExecBashCmd(const std::string& cmd, CommandRunner& runner = SystemRunner());

// The command line with every "user:password@" of a URL ("scheme://user:pw@host")
// removed, for logging.
std::string RedactCredentials(std::string_view text);

}  // namespace utils
