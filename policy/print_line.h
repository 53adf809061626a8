#pragma once

// The loads' progress lines on standard output, which operators read beside
// the log.

#include <string_view>

namespace policy::internal {

// Writes line and a newline in one write and flushes, so that lines from
// several threads never interleave and none is lost when the process dies.
void PrintLine(std::string_view line);

}  // namespace policy::internal
