/*
 * Tests FormatDuration's layout: zero prints "0s", and spans under a second use ns, µs or ms with
 * a trimmed fraction. Longer spans combine h, m and s, keeping zero units between them, and a
 * negative span gets a leading minus.
 */
#include "utils/duration.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatDuration, Layout) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {250000, "250µs"},
      {1500, "1.5µs"},
      {1500000, "1.5ms"},
      {2000123000, "2.000123s"},
      {60000000000, "1m0s"},
      {63200000000, "1m3.2s"},
      {3605000000000, "1h0m5s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
