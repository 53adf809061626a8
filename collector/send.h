#pragma once

// Uploading the diagnostics report: the approval check, the conversion, the
// gateway's proxy, the report file and the hand-over to the gateway's upload
// client curl_cli. Every upload is one attempt; each failure is logged and
// ends that upload, and none reaches the caller.
//
// Threading: every function may run on any number of threads at once. All
// uploads of the process share one report file, so writing it and handing
// it to the upload client happen under one process-wide lock: a second
// upload waits (up to the upload deadline of utils/limits.h per upload ahead
// of it) rather than rewrite the file that another upload is sending. The approval and
// conversion run before the lock, in parallel.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "collector/report.h"
#include "utils/bridge/collector_bridge.h"
#include "utils/limits.h"
#include "utils/process.h"
#include "utils/result.h"

namespace collector {

// The report conversion the uploads send (collector::ConvertJsonFormat):
// the converted report text, or an error.
using ConvertFn = std::function<utils::Result<std::string>(const std::string& report)>;

// Uploads with the given files, conversion, event bridge and process runner;
// bridge and runner must outlive the sender. Tests build one with fakes; the
// service uses the free functions below.
class ReportSender {
 public:
  // upload_deadline bounds each run of the upload client (and so the time
  // the report file stays locked).
  ReportSender(ReportPaths paths, ConvertFn convert, const utils::CollectorBridge& bridge,
               utils::CommandRunner& runner = utils::SystemRunner(),
               std::chrono::milliseconds upload_deadline = utils::kUploadDeadline);

  // One upload attempt of report (see the file comment); logs every failure.
  void SendReport(const std::string& report) const;

  // Uploads next unless it is empty or byte for byte the same as previous;
  // an empty previous (no policy before, or a mode without a report) never
  // equals a non-empty next.
  void SendReportByPolicyChange(const std::string& previous, const std::string& next) const;

  // The argument vector handed to the upload client for this proxy (empty:
  // no --proxy option) and service address.
  std::vector<std::string> UploadCommand(const std::string& proxy, const std::string& url) const;
  // The same command as one line, as the design runs it through a shell and
  // as the log shows it (with credentials removed there): the words of
  // UploadCommand joined by blanks, except that without a proxy two blanks
  // stand between "60" and the address.
  std::string UploadCommandLine(const std::string& proxy, const std::string& url) const;

 private:
  ReportPaths paths_;
  ConvertFn convert_;
  const utils::CollectorBridge& bridge_;
  utils::CommandRunner& runner_;
  std::chrono::milliseconds upload_deadline_;
};

// ReportSender with ReportPathsIn(paths), ConvertJsonFormat over paths,
// bridge and the system runner: what /diag and /reload start on a task of
// their own.
void SendReport(const utils::ProductPaths& paths, const utils::CollectorBridge& bridge, const std::string& report);
void SendReportByPolicyChange(const utils::ProductPaths& paths, const utils::CollectorBridge& bridge,
                              const std::string& previous, const std::string& next);

// The proxy of the gateway settings file at path (ReportPaths::gwSettingsPath)
// (read anew on every call): from the first line containing "proxy_str",
// the text between its first "(" and the next ")", double quotes trimmed
// from both ends. Empty when no line names proxy_str or that line has no
// parenthesised value. The only error is the file's open error
// ("open <path>: <reason>"). Logs the proxy with its credentials removed.
utils::Result<std::string> GetProxyFromFile(const std::string& path);

// Writes text re-indented (one tab per level, no final newline) to path,
// replacing the file atomically (utils::ReplaceFile, a new file 0666 less the
// umask), so the upload client never reads a report part written. Errors:
// text that is not one JSON value (nothing is written), or the replace's
// error, which names path.
utils::Error writeReportToDisk(const std::string& text, const std::string& path);

// proxy with any "user:password@" removed, with or without a scheme, so it
// can be logged.
std::string RedactProxy(const std::string& proxy);

}  // namespace collector
