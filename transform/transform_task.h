#pragma once

// The task that TransformJson runs a transform on, apart from the name
// look-up so that its failure handling can be driven with any failure.

#include <functional>
#include <string>

#include "utils/logger.h"

namespace transform {

// Runs transform on a thread of its own and waits for its result; the thread
// has ended when this returns. Whatever transform throws (of any type) is
// logged once at error under "error" and answered "default:" + param, as is a
// thread that cannot be started. logger and transform are used on the other
// thread while the caller waits.
std::string RunTransformTask(const utils::Logger& logger, const std::string& param,
                             const std::function<std::string()>& transform);

}  // namespace transform
