// The service's own wiring of the uploads, kept apart from the sender so
// that programs and tests that never upload do not pull in the conversion.

#include "collector/convert.h"
#include "collector/send.h"

namespace collector {
namespace {

ReportSender ProcessSender(const utils::ProductPaths& paths, const utils::CollectorBridge& bridge) {
  return ReportSender(
      ReportPathsIn(paths), [paths](const std::string& report) { return ConvertJsonFormat(report, paths); }, bridge);
}

}  // namespace

void SendReport(const utils::ProductPaths& paths, const utils::CollectorBridge& bridge, const std::string& report) {
  ProcessSender(paths, bridge).SendReport(report);
}

void SendReportByPolicyChange(const utils::ProductPaths& paths, const utils::CollectorBridge& bridge,
                              const std::string& previous, const std::string& next) {
  ProcessSender(paths, bridge).SendReportByPolicyChange(previous, next);
}

}  // namespace collector
