#pragma once

// Command lines the service composes itself, run through a shell, and how
// such a line is shown in the log.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

class CommandRunner;
struct RunOptions;
CommandRunner& SystemRunner();

// Runs cmd through "bash -c". Only for command lines that the service itself
// composes from trusted parts; anything carrying outside input goes through
// CommandRunner::Run with an argument vector. Logs the command (credentials
// in URLs removed) at debug level.
Result<std::string> ExecBashCmd(const std::string& cmd, CommandRunner& runner = SystemRunner());
// The same with the run's limits (utils/process.h).
Result<std::string> ExecBashCmd(const std::string& cmd, const RunOptions& options,
                                CommandRunner& runner = SystemRunner());

// The command line with every "user:password@" of a URL ("scheme://user:pw@host")
// removed, for logging.
std::string RedactCredentials(std::string_view text);

}  // namespace utils
