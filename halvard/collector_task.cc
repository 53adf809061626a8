/*
 * Builds the CSV status rows and runs the collector's rounds. Each round of veridaneCollector asks
 * the service's own diag route, then rewrites the CSV from generatePolicyCsvContent. That function
 * pairs the kCsvColumns names with the row getColumnsValues builds from the current-policy file
 * and, for each blade, from the policy route. CollectorStop's flag, mutex and condition variable
 * make the sleep that the thread form passes in.
 */
#include "halvard/collector_task.h"

#include <utility>

#include "config/config.h"
#include "halvard/current_policy.h"
#include "policy/mode.h"
#include "utils/csv.h"
#include "utils/loopback_client.h"

namespace halvard {

bool CollectorStop::SleepFor(std::chrono::seconds d) {
  std::unique_lock lock(mu_);
  // With a predicate, wait_for answers whether stopped_ became true, so the negation is true only
  // when the full duration ran out without a stop.
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

void CollectorStop::Stop() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the lock, so a waiter between its check and its wait cannot miss the
    // notify that follows.
    stopped_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> getColumnsValues(const utils::ProductPaths& paths) {
  // Any failure of the read leaves mode 0, which is named INVALID.
  const policy::Mode mode = ReadCurrentPolicyType(CurrentPolicyFilePath(paths), paths).value.mode;
  const std::string mode_name = policy::ModeToStr(mode).value;
  std::vector<std::string> row;
  row.reserve(kCsvColumns.size());
  for (const CsvColumn& column : kCsvColumns) {
    // The mode column is the first one, and it is filled while the row is still empty.
    if (row.empty()) {
      row.push_back(mode_name);
    } else if (mode_name == "VERIDANE") {
      auto [enabled, err] = utils::GetVexalBoolItem("policy", column.policy_key);
      row.emplace_back(enabled && !err ? "1" : "0");
    } else {
      row.emplace_back();
    }
  }
  return row;
}

std::vector<std::vector<std::string>> generatePolicyCsvContent(const utils::ProductPaths& paths) {
  std::vector<std::string> header;
  header.reserve(kCsvColumns.size());
  for (const CsvColumn& column : kCsvColumns) header.emplace_back(column.name);
  return {std::move(header), getColumnsValues(paths)};
}

void veridaneCollector(const CollectorSleep& sleep, const utils::ProductPaths& paths) {
  if (!sleep(kCollectorFirstDelay)) return;
  const utils::Logger log = config::GetLogger();
  do {
    // The path //diag is redirected to /diag; the answer itself is not used.
    if (auto [report, err] = utils::GetVexalItem("", "diag"); err) {
      log.Error("Error", "failed to send vtp report", "error", err);
    }
    const std::string csv_path = paths.Gw("/log/vtp_collector.csv");
    if (utils::Error err = utils::WriteToCsv(generatePolicyCsvContent(paths), csv_path)) {
      log.Error("Error", "failed to save csv report", "error", err);
    }
  } while (sleep(kCollectorPeriod));
}

void veridaneCollector(CollectorStop& stop, const utils::ProductPaths& paths) {
  veridaneCollector([&stop](std::chrono::seconds d) { return stop.SleepFor(d); }, paths);
}

}  // namespace halvard
