#include "utils/shell.h"

#include "utils/logger.h"
#include "utils/process.h"

namespace utils {

Result<std::string> ExecBashCmd(const std::string& cmd, CommandRunner& runner) {
  return ExecBashCmd(cmd, RunOptions{}, runner);
}

Result<std::string> ExecBashCmd(const std::string& cmd, const RunOptions& options, CommandRunner& runner) {
  auto logger = GetLogger();
  logger.Debug("msg", "executing command: " + RedactCredentials(cmd));
  return runner.RunWith({"bash", "-c", cmd}, options);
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
