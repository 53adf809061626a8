#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// s cut to its first n code points for a log record, with " ..." appended
// when something was cut; a negative n cuts nothing. Invalid UTF-8 bytes
// count as one code point each.
std::string GetLengthFormatString(int64_t n, std::string_view s);

// s without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

// The part of path after its last "/" (the whole path when it has none).
std::string BaseName(const std::string& path);

// Writes line and a newline to standard output in one write and flushes, so
// lines from several threads never interleave and none waits in a buffer.
void PrintLine(std::string_view line);

}  // namespace utils
