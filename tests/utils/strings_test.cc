/*
 * Checks that GetLengthFormatString keeps the first n code points, adds " ..." only when text was
 * cut, and returns the text unchanged for n of -1.
 */
#include "utils/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(GetLengthFormatString, CutsAtCodePoints) {
  // Exactly 64 bytes, so the first case fits with nothing added.
  const std::string s64(64, 'a');
  struct Case {
    int64_t n;
    std::string in, out;
  } cases[] = {
      {64, s64, s64},
      {64, s64 + "b", s64 + " ..."},
      {2, "éèà", "éè ..."},  // two-byte code points are not split
      {1, "日本", "日 ..."},
      {3, "ab", "ab"},
      {0, "x", " ..."},
      {0, "", ""},
      {-1, "anything", "anything"},
      {1, "\xff\xfe", "\xff ..."},  // stray bytes count one each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::GetLengthFormatString(c.n, c.in), c.out) << c.n << " " << c.in;
  }
}

}  // namespace
