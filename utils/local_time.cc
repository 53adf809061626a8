/*
 * Formats a local time into one stack buffer: strftime writes the date, the fraction is built by
 * hand, then the zone is copied or passed through strftime.
 */
#include "utils/local_time.h"

#include <time.h>

#include <cstring>

namespace utils {

std::string FormatLocalTime(int64_t sec, int64_t nsec, const LocalTimeLayout& layout) {
  constexpr int64_t kNanos = 1'000'000'000;
  // Normalises nsec into 0..999999999 by borrowing from sec: sec 10 and nsec -1 become sec 9 and
  // nsec 999999999.
  sec += nsec / kNanos;
  nsec %= kNanos;
  if (nsec < 0) {
    nsec += kNanos;
    --sec;
  }
  const time_t t = static_cast<time_t>(sec);
  struct tm local {};
  localtime_r(&t, &local);
  char buf[96];
  size_t n = std::strftime(buf, sizeof buf, layout.date, &local);
  if (layout.fraction_digits > 0) {
    char digits[10];
    int64_t frac = nsec;
    // Extra digits are cut, not rounded: with 3 digits, 123456789 ns becomes 123, written into
    // digits from the last place back.
    for (int i = 9; i > layout.fraction_digits; --i) frac /= 10;
    for (int i = layout.fraction_digits - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int count = layout.fraction_digits;
    // With trimming, 120 ms is written as .12, and a zero fraction writes no dot at all.
    if (layout.trim_fraction) {
      while (count > 0 && digits[count - 1] == '0') --count;
    }
    if (count > 0) {
      buf[n++] = '.';
      std::memcpy(buf + n, digits, static_cast<size_t>(count));
      n += static_cast<size_t>(count);
    }
  }
  // A zone without conversions is copied as it is, which spares strftime on
  // the log's path.
  if (std::strchr(layout.zone, '%') == nullptr) {
    const size_t len = std::strlen(layout.zone);
    // A zone that does not fit in the rest of buf is left out, not cut short.
    if (len < sizeof buf - n) {
      std::memcpy(buf + n, layout.zone, len);
      n += len;
    }
  } else {
    n += std::strftime(buf + n, sizeof buf - n, layout.zone, &local);
  }
  return std::string(buf, n);
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const LocalTimeLayout& layout) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FormatLocalTime(static_cast<int64_t>(ns / 1'000'000'000), static_cast<int64_t>(ns % 1'000'000'000), layout);
}

}  // namespace utils
