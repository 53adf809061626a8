#pragma once

// A bound on the rate of the records that clients can cause (connection
// failures, answers cut at the write deadline): at most kPerSecond in any
// second of the clock; the ones past it are not written but counted, and
// the count is logged before the next record written. So a client opening
// connections as fast as it can fills no log. Safe from any thread; takes
// no lock. The bound is approximate when threads race at a second's turn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "utils/logger.h"

namespace halvard {

class RecordLimiter {
 public:
  static constexpr uint32_t kPerSecond = 10;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RecordLimiter(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Writes the record at level under "event", unless the second's bound is
  // reached.
  void Log(const utils::Logger& logger, utils::LogLevel level, const std::string& text) {
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    int64_t window = window_.load();
    if (second != window && window_.compare_exchange_strong(window, second)) in_window_.store(0);
    if (in_window_.fetch_add(1) >= kPerSecond) {
      dropped_.fetch_add(1);
      return;
    }
    if (const uint64_t dropped = dropped_.exchange(0); dropped > 0) {
      logger.Warn("event", std::to_string(dropped) + " more records of connection failures were not written");
    }
    Write(logger, level, text);
  }

 private:
  static void Write(const utils::Logger& logger, utils::LogLevel level, const std::string& text) {
    switch (level) {
      case utils::LogLevel::kError:
        logger.Error("event", text);
        return;
      case utils::LogLevel::kWarn:
        logger.Warn("event", text);
        return;
      default:
        logger.Info("event", text);
        return;
    }
  }

  Clock clock_;
  std::atomic<int64_t> window_{-1};
  std::atomic<uint32_t> in_window_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace halvard
