#include "utils/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/test_support.h"

namespace {

// Seconds since the epoch of a local wall-clock time, so that the cases read
// as the texts show them whatever zone the tests run in.
int64_t Local(int year, int mon, int day, int hour, int min, int sec) {
  return static_cast<int64_t>(
      std::chrono::system_clock::to_time_t(testing_support::LocalWallTime(year, mon, day, hour, min, sec)));
}

// The zone as strftime writes it for that time, " -0700 MST".
std::string Zone(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  return buf;
}

TEST(FormatLocalTime, EachLayout) {
  const int64_t t = Local(2024, 5, 1, 13, 4, 5);
  struct Case {
    const char* layout_name;
    const utils::LocalTimeLayout& layout;
    int64_t nsec;
    std::string want;
  } cases[] = {
      {"log", utils::kLogTimestampLayout, 120'000'000, "2024-05-01T13:04:05.12Z"},
      {"log", utils::kLogTimestampLayout, 0, "2024-05-01T13:04:05Z"},
      {"log", utils::kLogTimestampLayout, 5'999'999, "2024-05-01T13:04:05.005Z"},
      {"log", utils::kLogTimestampLayout, 400'000, "2024-05-01T13:04:05Z"},
      {"backup", utils::kBackupStampLayout, 0, "2024-05-01T13-04-05.000"},
      {"backup", utils::kBackupStampLayout, 70'000'000, "2024-05-01T13-04-05.070"},
      {"go", utils::kGoTimeLayout, 0, "2024-05-01 13:04:05" + Zone(t)},
      {"go", utils::kGoTimeLayout, 1, "2024-05-01 13:04:05.000000001" + Zone(t)},
      {"go", utils::kGoTimeLayout, 500'000'000, "2024-05-01 13:04:05.5" + Zone(t)},
      // A fraction outside a second is carried into the seconds.
      {"go", utils::kGoTimeLayout, -1, "2024-05-01 13:04:04.999999999" + Zone(t)},
      {"go", utils::kGoTimeLayout, 1'250'000'000, "2024-05-01 13:04:06.25" + Zone(t)},
      // Whole seconds only: the fraction is dropped, not rounded.
      {"stderr", utils::kStderrStampLayout, 0, "2024/05/01 13:04:05"},
      {"stderr", utils::kStderrStampLayout, 999'999'999, "2024/05/01 13:04:05"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::FormatLocalTime(t, c.nsec, c.layout), c.want) << c.layout_name << " " << c.nsec;
  }
  // A time point gives the same text as its seconds and nanoseconds.
  const auto point = std::chrono::system_clock::from_time_t(static_cast<time_t>(t)) + std::chrono::microseconds(250);
  EXPECT_EQ(utils::FormatLocalTime(point, utils::kGoTimeLayout), "2024-05-01 13:04:05.00025" + Zone(t));
}

}  // namespace
