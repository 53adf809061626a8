#include "utils/strings.h"

#include <cstdio>

namespace utils {
namespace {

// Length of the UTF-8 sequence that starts at s[i]; 1 for a byte that does
// not start a well-formed sequence, so every byte is consumed.
size_t SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

std::string GetLengthFormatString(int64_t n, std::string_view s) {
  if (n < 0) return std::string(s);
  size_t i = 0;
  for (int64_t count = 0; i < s.size() && count < n; ++count) i += SequenceLength(s, i);
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + " ...";
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void PrintLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace utils
