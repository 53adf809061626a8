#pragma once

#include <chrono>
#include <string>

namespace utils {

// A duration as text: 0s, 250ns, 250µs, 1.5ms, 2.000123s, 1m0s, 1h0m5s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace utils
