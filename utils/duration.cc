/*
 * Renders a nanosecond count as short text, choosing ns, µs or ms below one second and an hours,
 * minutes and seconds form above it; Fixed does the decimal formatting for every unit except plain
 * nanoseconds.
 */
#include "utils/duration.h"

#include <cstdint>
#include <cstdlib>

namespace utils {
namespace {

// value / 10^digits with the fraction's trailing zeros (and a bare point) dropped.
std::string Fixed(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::string frac = std::to_string(value % scale);
  // Left-pads the remainder to the full width: Fixed(1000050, 6) gets frac "50", padded to
  // "000050", trimmed to "00005", giving "1.00005".
  frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const std::string sign = ns < 0 ? "-" : "";
  // The magnitude of INT64_MIN does not fit int64_t.
  const uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fixed(u, 3) + "µs";
  if (u < 1000000000) return sign + Fixed(u, 6) + "ms";
  std::string out = sign;
  const uint64_t total_seconds = u / 1000000000;
  const uint64_t hours = total_seconds / 3600;
  const uint64_t minutes = (total_seconds / 60) % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // Only the seconds under a minute remain here: for 3605 s this adds "1h" and "0m", then
  // 5000000000 % 60000000000 gives "5s", so "1h0m5s".
  out += Fixed(u % 60000000000, 9) + "s";
  return out;
}

}  // namespace utils
