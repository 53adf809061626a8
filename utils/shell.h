#pragma once

// Command lines the service composes itself, run through a shell, and how
// such a line is shown in the log.

#include <string>
#include <string_view>
#include <vector>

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

// Runs argv directly, without a shell, where the service's design runs the
// command line `line` through ExecBashCmd: the paths and addresses in it may
// come from outside, and no shell may split or expand them. What is seen is
// what ExecBashCmd would give: its record (debug, caller=ExecBashCmd,
// "executing command: " + line, credentials in URLs removed), and a program
// that cannot be started answers as bash would, its message on the output
// (or RunOptions::error_output) and the error "exit status 127" for a
// program that is not there, "exit status 126" for one that cannot run.
// line should be argv joined as the design writes it, with any credentials
// the caller knows of already removed.
Result<std::string> ExecBashCmdArgv(const std::vector<std::string>& argv, const std::string& line,
                                    CommandRunner& runner = SystemRunner());
Result<std::string> ExecBashCmdArgv(const std::vector<std::string>& argv, const std::string& line,
                                    const RunOptions& options, CommandRunner& runner = SystemRunner());

// The command line with every "user:password@" of a URL ("scheme://user:pw@host")
// removed, for logging.
std::string RedactCredentials(std::string_view text);

}  // namespace utils
