// The service's own wiring of the uploads, kept apart from the sender so
// that programs and tests that never upload do not pull in the conversion.

#include "collector/convert.h"
#include "collector/send.h"

namespace collector {
namespace {

ReportSender ProcessSender(const utils::ProductPaths& paths) {
  return ReportSender(ReportPathsIn(paths),
                      [paths](const std::string& report) { return ConvertJsonFormat(report, paths); });
}

}  // namespace

void SendReport(const utils::ProductPaths& paths, const std::string& report) {
  ProcessSender(paths).SendReport(report);
}

void SendReportByPolicyChange(const utils::ProductPaths& paths, const std::string& previous, const std::string& next) {
  ProcessSender(paths).SendReportByPolicyChange(previous, next);
}

}  // namespace collector
