#include "collector/send.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "utils/file.h"
#include "utils/json_encode.h"
#include "utils/limits.h"
#include "utils/local_time.h"
#include "utils/result.h"
#include "utils/shell.h"

namespace collector {
namespace {

// The response record's time carries the seconds since the process started;
// the reference is taken while the program loads.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The settings reader stops at a longer line, as if the file ended there.
constexpr size_t kMaxSettingsLine = 64 * 1024;

// Serialises every write of the shared report file with the upload that
// reads it, across all senders of the process.
std::mutex& ReportFileMutex() {
  static std::mutex mu;
  return mu;
}

// Go's time text of the present, "2006-01-02 15:04:05.999999999 -0700 MST
// m=+S.NNNNNNNNN": local time, then the seconds since the process started
// with nine decimals.
std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  const auto since_start = std::chrono::steady_clock::now() - kProcessStart;
  const std::string out = utils::FormatLocalTime(now, utils::kGoTimeLayout);
  const long long mono = std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count();
  char mono_text[48];
  std::snprintf(mono_text, sizeof mono_text, " m=+%lld.%09lld", mono / 1000000000, mono % 1000000000);
  return out + mono_text;
}

// The first line holding "proxy_str", without its line end; none when the
// file ends (or fails, or holds a line over the limit) first.
std::optional<std::string> FindProxyLine(FILE* file) {
  char* buf = nullptr;
  size_t cap = 0;
  std::optional<std::string> found;
  while (true) {
    const ssize_t n = getline(&buf, &cap, file);
    if (n <= 0) break;
    std::string line(buf, static_cast<size_t>(n));
    // The limit holds the line with its line feed, as the gateway's own
    // reader counts it.
    if (line.size() > kMaxSettingsLine || (line.back() != '\n' && line.size() == kMaxSettingsLine)) break;
    if (line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("proxy_str") != std::string::npos) {
      found = std::move(line);
      break;
    }
  }
  std::free(buf);
  return found;
}

// The text between the line's first "(" and the next ")", double quotes
// trimmed from both ends; empty when there is no such pair.
std::string ProxyFromLine(const std::string& line) {
  const size_t open = line.find('(');
  if (open == std::string::npos) return "";
  const size_t close = line.find(')', open + 1);
  if (close == std::string::npos) return "";
  std::string value = line.substr(open + 1, close - open - 1);
  const size_t first = value.find_first_not_of('"');
  if (first == std::string::npos) return "";
  const size_t last = value.find_last_not_of('"');
  return value.substr(first, last - first + 1);
}

// The "user:password" of proxy (with or without a scheme); empty when it
// carries none.
std::string ProxyUserInfo(const std::string& proxy) {
  const size_t scheme = proxy.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t host_end = proxy.find('/', start);
  const size_t at = proxy.substr(0, host_end).rfind('@');
  if (at == std::string::npos || at < start) return "";
  return proxy.substr(start, at - start);
}

// text fit for the log: URL credentials removed, and the proxy's own
// credentials wherever they appear, since the client may echo the proxy
// without a scheme.
std::string Scrub(std::string text, const std::string& proxy) {
  const std::string user_info = ProxyUserInfo(proxy);
  if (!user_info.empty()) {
    const std::string needle = user_info + "@";
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
      text.erase(pos, needle.size());
    }
  }
  return utils::RedactCredentials(text);
}

}  // namespace

std::string RedactProxy(const std::string& proxy) { return Scrub(proxy, proxy); }

utils::Result<std::string> GetProxyFromFile(const std::string& path) {
  const auto logger = config::GetLogger();
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    const utils::Error err = utils::ErrnoError("open", path, errno);
    // The file named without its folder and run into the error, kept as
    // written: readers of the log match it.
    logger.Error("error", "failed to open:/local.gw_set" + err.message());
    return {"", err};
  }
  const std::optional<std::string> line = FindProxyLine(file);
  std::fclose(file);
  std::string proxy = line ? ProxyFromLine(*line) : "";
  logger.Debug("msg", "proxy in use:" + RedactProxy(proxy));
  return {std::move(proxy), {}};
}

utils::Error writeReportToDisk(const std::string& text, const std::string& path) {
  auto [indented, err] = utils::IndentJson(text, "", "\t");
  if (err) return err;
  constexpr mode_t kNewFileMode = 0666;
  return utils::ReplaceFile(path, indented, kNewFileMode);
}

ReportSender::ReportSender(ReportPaths paths, ConvertFn convert, const utils::CollectorBridge& bridge,
                           utils::CommandRunner& runner, std::chrono::milliseconds upload_deadline)
    : paths_(std::move(paths)),
      convert_(std::move(convert)),
      bridge_(bridge),
      runner_(runner),
      upload_deadline_(upload_deadline) {}

std::vector<std::string> ReportSender::UploadCommand(const std::string& proxy, const std::string& url) const {
  // An argument vector, not a shell line: the proxy comes from a file other
  // products write, and neither it nor the address may add words or shell
  // syntax to the client's command.
  std::vector<std::string> argv = {paths_.curlCliPath,
                                   "-X",
                                   "POST",
                                   "--cacert",
                                   paths_.caBundlePath,
                                   "--header",
                                   std::string(reportHeader),
                                   "--upload-file",
                                   paths_.diagReportPath,
                                   "--max-time",
                                   std::to_string(utils::kUploadClientMaxTimeSeconds)};
  if (!proxy.empty()) {
    argv.push_back("--proxy");
    argv.push_back(proxy);
  }
  argv.push_back(url);
  return argv;
}

std::string ReportSender::UploadCommandLine(const std::string& proxy, const std::string& url) const {
  // Without a proxy two blanks stand before the address, as the gateway's
  // tools that read the log expect.
  return paths_.curlCliPath + " -X POST --cacert " + paths_.caBundlePath + " --header " + std::string(reportHeader) +
         " --upload-file " + paths_.diagReportPath + " --max-time " +
         std::to_string(utils::kUploadClientMaxTimeSeconds) + " " + (proxy.empty() ? "" : "--proxy " + proxy) + " " +
         url;
}

void ReportSender::SendReport(const std::string& report) const {
  const auto logger = config::GetLogger();
  if (!bridge_.AllowSendingUserDataToZelmor()) {
    logger.Error("msg", "not allowed to send reports");
    bridge_.SendTpCollectorReport(true, "not allowed to send reports");
    return;
  }
  auto [converted, convert_err] = convert_(report);
  if (convert_err) {
    logger.Error("error", "failed to convert format: " + convert_err.message());
    return;
  }
  auto [proxy, proxy_err] = GetProxyFromFile(paths_.gwSettingsPath);
  if (proxy_err) {
    logger.Error("error", "failed to get proxy " + proxy_err.message());
    return;
  }
  const std::string url = config::Conf().ConfigFile.DravoDiagServiceUrl;
  if (url.empty()) {
    logger.Error("error", "url is missing in configuration");
    return;
  }

  utils::Result<std::string> result;
  {
    std::lock_guard<std::mutex> lock(ReportFileMutex());
    if (utils::Error err = writeReportToDisk(converted, paths_.diagReportPath)) {
      // "failed write", kept as written: readers of the log match it.
      logger.Error("error", "failed write report to disk " + err.message());
      return;
    }
    // The deadline bounds how long the report file stays locked.
    utils::RunOptions options;
    options.deadline = upload_deadline_;
    result = utils::ExecBashCmdArgv(UploadCommand(proxy, url), Scrub(UploadCommandLine(proxy, url), proxy), options,
                                    runner_);
  }
  // The client's output may echo the addresses it was given. The failure
  // keeps its text, "stderr" and all, though the output holds both streams:
  // readers of the log match it.
  if (result.error) {
    logger.Error("error", "ExecBashCmd failed. stderr: " + Scrub(result.value, proxy));
    // A client that could not start or was stopped at the deadline printed
    // nothing that says why; the runner's error does.
    const std::string& why = result.error.message();
    if (why.rfind("exit status ", 0) != 0) logger.Error("error", "upload client: " + Scrub(why, proxy));
    return;
  }
  logger.Debug("event", "response: " + Scrub(result.value, proxy) + NowText());
}

void ReportSender::SendReportByPolicyChange(const std::string& previous, const std::string& next) const {
  const auto logger = config::GetLogger();
  if (next.empty() || next == previous) {
    // "should be send", kept as written: readers of the log match it.
    logger.Debug("event", "policy was not changed, no report should be send");
    return;
  }
  logger.Debug("event", "policy was changed, sending report");
  SendReport(next);
}

}  // namespace collector
