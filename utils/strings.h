#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// s cut to its first n code points for a log record, with " ..." appended
// when something was cut; a negative n cuts nothing. Invalid UTF-8 bytes
// count as one code point each.
std::string GetLengthFormatString(int64_t n, std::string_view s);

}  // namespace utils
