#pragma once

// Local time written out, for every place the service writes one: the log's
// ts, the names of rotated log files, the Go-style time texts that some
// records carry, and the stamp of a line on standard error. Each layout is
// named here, so that two places writing the same layout share it. Reads the
// process's time zone (TZ); nothing else is kept, so it may run in any
// thread.

#include <chrono>
#include <cstdint>
#include <string>

namespace utils {

struct LocalTimeLayout {
  // strftime's layout of the date and the time of day.
  const char* date;
  // Digits of the fraction of the second after a ".": 0 for none, 3 for
  // milliseconds, 9 for nanoseconds; further digits are cut, not rounded.
  int fraction_digits;
  // Trailing zeros of the fraction dropped, and the "." with them when the
  // fraction is zero.
  bool trim_fraction;
  // strftime's layout of what follows the fraction (the zone), or "".
  const char* zone;
};

// The log's ts: "2006-01-02T15:04:05.999Z", local time with a literal Z.
inline constexpr LocalTimeLayout kLogTimestampLayout{"%Y-%m-%dT%H:%M:%S", 3, true, "Z"};
// The stamp in a rotated log file's name: "2006-01-02T15-04-05.000".
inline constexpr LocalTimeLayout kBackupStampLayout{"%Y-%m-%dT%H-%M-%S", 3, false, ""};
// Go's time text: "2006-01-02 15:04:05.999999999 -0700 MST".
inline constexpr LocalTimeLayout kGoTimeLayout{"%Y-%m-%d %H:%M:%S", 9, true, " %z %Z"};
// The stamp that begins a line on standard error: "2006/01/02 15:04:05".
inline constexpr LocalTimeLayout kStderrStampLayout{"%Y/%m/%d %H:%M:%S", 0, false, ""};

// The local time sec seconds and nsec nanoseconds after the epoch (nsec may
// be outside 0..999999999; it is carried into the seconds), in layout.
std::string FormatLocalTime(int64_t sec, int64_t nsec, const LocalTimeLayout& layout);
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const LocalTimeLayout& layout);

}  // namespace utils
