#include "utils/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>

#include "utils/logger.h"
#include "utils/process.h"

namespace utils {
namespace {

// The errno behind a runner's start failure, "exec: "<program>": <why>"
// (utils/process.h); 0 for any other error.
int StartErrno(const Error& err, const std::string& program) {
  const std::string prefix = "exec: \"" + program + "\": ";
  const std::string& message = err.message();
  if (!message.starts_with(prefix)) return 0;
  const std::string why = message.substr(prefix.size());
  for (int e = 1; e < 256; ++e) {
    if (ErrnoText(e) == why) return e;
  }
  return 0;
}

// strerror's own text, as bash prints it ("No such file or directory").
std::string StrError(int err) {
  std::string text = ErrnoText(err);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// The interpreter a script names on its "#!" line; empty when it names none.
std::string Interpreter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || !line.starts_with("#!")) return "";
  const size_t start = line.find_first_not_of(" \t", 2);
  if (start == std::string::npos) return "";
  const size_t end = line.find_first_of(" \t", start);
  std::string interp = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // bash shows a carriage return at the end as "^M".
  if (!interp.empty() && interp.back() == '\r') interp.replace(interp.size() - 1, 1, "^M");
  return interp;
}

// What "bash -c <line>" writes and answers when the program it runs, argv[0]
// of line, fails to execute with errno err (bash 5.2's texts), so that a
// failure reads the same whether a shell ran the line or not.
Result<std::string> AsBashWould(const std::string& program, int err, std::string output, const RunOptions& options) {
  // bash -c names its one line as line 1, except in the report of a bad
  // interpreter.
  std::string line = "bash: line 1: ";
  struct stat st {};
  const bool exists = ::stat(program.c_str(), &st) == 0;
  if (program.find('/') == std::string::npos && err == ENOENT) {
    line += program + ": command not found";
  } else if (exists && S_ISDIR(st.st_mode)) {
    line += program + ": " + StrError(EISDIR);
  } else if (!exists || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0 || err == E2BIG || err == ENOMEM) {
    line += program + ": " + StrError(err);
  } else if (err == ENOENT) {
    line += program + ": cannot execute: required file not found";
  } else if (const std::string interp = Interpreter(program); !interp.empty()) {
    line = "bash: " + program + ": " + interp + ": bad interpreter: " + StrError(err);
  } else {
    line += program + ": " + StrError(err);
  }
  line += "\n";
  if (options.error_output != nullptr) {
    *options.error_output += line;
  } else {
    output += line;
  }
  return {std::move(output), Error(err == ENOENT ? "exit status 127" : "exit status 126")};
}

}  // namespace

Result<std::string> ExecBashCmd(const std::string& cmd, CommandRunner& runner) {
  return ExecBashCmd(cmd, RunOptions{}, runner);
}

Result<std::string> ExecBashCmd(const std::string& cmd, const RunOptions& options, CommandRunner& runner) {
  auto logger = GetLogger();
  logger.Debug("msg", "executing command: " + RedactCredentials(cmd));
  return runner.RunWith({"bash", "-c", cmd}, options);
}

Result<std::string> ExecBashCmdArgv(const std::vector<std::string>& argv, const std::string& line,
                                    CommandRunner& runner) {
  return ExecBashCmdArgv(argv, line, RunOptions{}, runner);
}

Result<std::string> ExecBashCmdArgv(const std::vector<std::string>& argv, const std::string& line,
                                    const RunOptions& options, CommandRunner& runner) {
  // The record is ExecBashCmd's own: readers of the log match its caller.
  GetLogger("ExecBashCmd").Debug("msg", "executing command: " + RedactCredentials(line));
  auto result = runner.RunWith(argv, options);
  if (!argv.empty()) {
    if (const int err = StartErrno(result.error, argv[0]); err != 0) {
      return AsBashWould(argv[0], err, std::move(result.value), options);
    }
  }
  return result;
}

std::string RedactCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const size_t authority = scheme + 3;
    out.append(text.substr(pos, authority - pos));
    // The user information ends at the last "@" before the host part ends.
    size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
           text[end] != '"' && text[end] != '\'' && text[end] != '?' && text[end] != '#') {
      ++end;
    }
    const size_t at = text.substr(authority, end - authority).rfind('@');
    pos = at == std::string_view::npos ? authority : authority + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace utils
