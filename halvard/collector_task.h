#pragma once

// The daily collector task: every kCollectorPeriod it asks the service's own
// /diag route (which, in VERIDANE mode, starts a report upload) and rewrites the
// CSV status file $GWDIR/log/vtp_collector.csv with the current mode and the
// blade switches of the active profile, as the running service answers them.

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/paths.h"

namespace halvard {

// A column of the CSV status file: its name in the header row and the
// policy key asked for its value (empty for the mode column, which asks
// nothing).
struct CsvColumn {
  std::string_view name;
  std::string_view policy_key;
};

// The file's columns, in order.
inline constexpr std::array<CsvColumn, 6> kCsvColumns = {{
    {"mode", ""},
    {"ab_enabled", "profile_ab_enabled"},
    {"av_enabled", "profile_av_enabled"},
    {"ips_enabled", "profile_ips_enabled"},
    {"te_enabled", "profile_te_enabled"},
    {"tex_enabled", "profile_tex_enabled"},
}};

inline constexpr std::chrono::seconds kCollectorFirstDelay{30};
inline constexpr std::chrono::seconds kCollectorPeriod{86400};

// Waits for a duration; answers false when the task is to end instead.
using CollectorSleep = std::function<bool(std::chrono::seconds)>;

// Ends the task at shutdown: a wait in progress returns at once, and every
// later wait too. Safe from any thread.
class CollectorStop {
 public:
  // Waits for d unless stopped first; false when stopped.
  bool SleepFor(std::chrono::seconds d);
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The value row: the mode named by the current-policy file ("INVALID" when
// it cannot be read), then for each blade column, in VERIDANE mode only, "1"
// when the service's /policy/ route answers its key with JSON true and "0"
// otherwise; empty fields in the other modes.
std::vector<std::string> getColumnsValues(const utils::ProductPaths& paths);

// The header row and the value row.
std::vector<std::vector<std::string>> generatePolicyCsvContent(const utils::ProductPaths& paths);

// The task's body: the first round after kCollectorFirstDelay, then one
// round every kCollectorPeriod after the end of the previous one, until sleep
// answers false. A failed round is logged and never ends the task.
void veridaneCollector(const CollectorSleep& sleep, const utils::ProductPaths& paths);

// The form start-up runs on a thread of its own; returns soon after
// stop.Stop().
void veridaneCollector(CollectorStop& stop, const utils::ProductPaths& paths);

}  // namespace halvard
