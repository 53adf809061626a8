/*
 * Keeps process-wide deadline overrides as relaxed atomics in milliseconds; each getter answers
 * the override when it is positive, otherwise the header's constant.
 */
#include "utils/limits.h"

#include <atomic>

namespace utils {
namespace {

// Zero: the constant is in force.
std::atomic<long long> program_override_ms{0};
std::atomic<long long> merge_override_ms{0};

std::chrono::milliseconds OrDefault(const std::atomic<long long>& override_ms, std::chrono::milliseconds d) {
  const long long ms = override_ms.load(std::memory_order_relaxed);
  // A negative override counts as zero: 5000 gives 5 s, while 0 or -1 gives the constant.
  return ms > 0 ? std::chrono::milliseconds(ms) : d;
}

}  // namespace

std::chrono::milliseconds ProgramDeadline() { return OrDefault(program_override_ms, kProgramDeadline); }
std::chrono::milliseconds MergeDeadline() { return OrDefault(merge_override_ms, kMergeDeadline); }

void SetDeadlines(std::chrono::milliseconds program, std::chrono::milliseconds merge) {
  program_override_ms.store(program.count(), std::memory_order_relaxed);
  merge_override_ms.store(merge.count(), std::memory_order_relaxed);
}

}  // namespace utils
