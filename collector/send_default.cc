// The service's own wiring of the uploads, kept apart from the sender so
// that programs and tests that never upload do not pull in the conversion.

#include "collector/convert.h"
#include "collector/send.h"

namespace collector {
namespace {

ReportSender ProcessSender() {
  return ReportSender(GetReportPaths(),
                      [](const std::string& report) { return ConvertJsonFormat(report); });
}

}  // namespace

void SendReport(const std::string& report) { ProcessSender().SendReport(report); }

void SendReportByPolicyChange(const std::string& previous, const std::string& next) {
  ProcessSender().SendReportByPolicyChange(previous, next);
}

}  // namespace collector
