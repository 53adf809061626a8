#pragma once

// The failure boundary that TransformJson runs a transform behind, apart
// from the name look-up so that its handling can be driven with any failure.

#include <functional>
#include <string>

#include "utils/logger.h"

namespace transform {

// Runs transform on the calling thread behind a catch-all: whatever it
// throws (of any type but utils::WouldBlock, utils/no_blocking.h, which
// passes) is logged once at error under "error" and answered
// "default:" + param.
std::string RunCatchingFailures(const utils::Logger& logger, const std::string& param,
                                const std::function<std::string()>& transform);

}  // namespace transform
