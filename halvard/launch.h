#pragma once

#include <string>

namespace halvard {

// The start-up sequence followed by serving. Returns when start-up fails
// fatally (configuration, current policy) or when the listener stops; the
// program then ends normally.
void Launch(const std::string& conf, const std::string& log_level);

}  // namespace halvard
