/*
 * Copies the line and appends the newline, so both go out in one fwrite, then flushes.
 */
#include "policy/print_line.h"

#include <cstdio>
#include <string>

namespace policy::internal {

void PrintLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace policy::internal
