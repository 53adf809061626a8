/*
 * Compares the management's and the gateway's version texts and reads the engine version files,
 * reducing what it finds to one VersionOutcome. runVersionChecks drives the stage: first the
 * profile check, then the policy and API checks while no major mismatch has been found, each
 * through checkVersion. checkMgmtVersion first pulls the management version out of the override's
 * userOverride. The engine checks then run; they only log or add the RTF notice. Every finding
 * passes through Add, which keeps the last message, makes a version failure stick and hands the
 * accumulated outcome to the inputs' sink.
 */
#include "policy/version_checks.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "utils/file.h"
#include "utils/gateway.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"
#include "utils/strings.h"

namespace policy {
namespace {

// Answered with a version failure when the gateway's major number is below the management's;
// kManagementOlderMsg covers the opposite case.
constexpr char kGatewayOlderMsg[] =
    "Policy installation failed due to components incompatibility. Please refer to kb552092 to update "
    "the Selvane Threat Prevention package on the Gateway to the compatible version";
constexpr char kManagementOlderMsg[] =
    "Policy installation failed due to components incompatibility. Please refer to kb552092 to update "
    "Selvane Threat Prevention package on Management server to the compatible version";
// checkTexVersion answers this text as an error, and runVersionChecks turns it into a notice
// without a version failure.
constexpr char kRtfNotice[] =
    "Update your gateway to the latest version to enable RTF file sanitization. Please see kb552093 for "
    "more information";
// Stands in for a management version that is absent or "10", so its major 1 and minor 0 are what
// the gateway's side is compared against.
constexpr char kDefaultMgmtVersion[] = "1.0.0";
// A TEX engine version below this, such as 13, answers the RTF notice; 14 and above answer
// nothing.
constexpr int64_t kMinTexVersion = 14;

// A decimal integer with an optional sign and nothing else; 64 bits wide so
// that what the 64-bit peers accept reads the same on a 32-bit gateway.
utils::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // At most one sign is stripped: "+7" leaves "7", while "-" leaves nothing and "+-1" leaves "-1",
  // and both of those then fail the digit check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto fail = [s](const char* why) {
    // Appended in steps: GCC 12 misreads `"..." + std::string(...)` in an
    // optimised build as overlapping copies (-Wrestrict).
    std::string text = "parsing \"";
    text.append(s).append("\": ").append(why);
    return utils::Result<int64_t>{0, utils::Error(std::move(text))};
  };
  // Spaces, a second sign or any other character give "invalid syntax"; for example "1a" fails as:
  // parsing "1a": invalid syntax.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid syntax");
  }
  // Parsing the sign with the digits keeps the most negative value in range.
  std::string signed_digits = negative ? "-" : "";
  signed_digits.append(digits);
  int64_t v = 0;
  // Only digits reach here, so a failure can only be a value beyond 64 bits, such as
  // "9223372036854775808", while "-9223372036854775808" still parses.
  const auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return fail("value out of range");
  return {v, {}};
}

// Part index of a "."-separated version text; a missing part reads as empty
// and so fails like any other part that is not a number.
utils::Result<int64_t> VersionPart(std::string_view version, size_t index) {
  // Skips index dots. For VersionPart("4.12.3", 1), the dot at 1 sets start to 2 and the part read
  // is "12". For "4" with index 1, no dot is found and ParseInt("") fails with "invalid syntax".
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) return ParseInt("");
    start = dot + 1;
  }
  // For the last part, find returns npos and substr clamps the length, so the part runs to the end
  // of the text.
  return ParseInt(version.substr(start, version.find('.', start) - start));
}

}  // namespace

// Trace of "TE v12.3.4": the run "12" is followed by "." and the digit 3, so the answer is ("12",
// "3"). In "1.x 2.5", the run "1" is followed by "." and then "x", so the scan resumes after it
// and answers ("2", "5").
std::optional<std::pair<std::string_view, std::string_view>> FirstDottedNumber(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < text.size();) {
    if (!digit(text[i])) {
      ++i;
      continue;
    }
    // A run that cannot match from its first digit cannot from a later one
    // either: the same "." (or its absence) follows every suffix of the run.
    size_t end = i;
    while (end < text.size() && digit(text[end])) ++end;
    // A dot must have a digit after it, so "12." at the end of the text, or "12.x", does not
    // match.
    if (end + 1 < text.size() && text[end] == '.' && digit(text[end + 1])) {
      size_t minor_end = end + 1;
      while (minor_end < text.size() && digit(text[minor_end])) ++minor_end;
      return std::make_pair(text.substr(i, end - i), text.substr(end + 1, minor_end - end - 1));
    }
    // Resuming at the end of the run, not at i + 1, keeps the scan a single pass over the text.
    i = end;
  }
  return std::nullopt;
}

namespace {

// in.VexalTakeNum is appended right after "Take", followed by detail. For example, detail ",
// internal version 1.2" closes the parenthesis as "..., internal version 1.2)".
std::string CompatibilityNotice(const VersionInputs& in, std::string_view detail) {
  return "Selvane Threat Prevention works in compatibility mode (Gateway has Take" + in.VexalTakeNum +
         std::string(detail) +
         "). Please refer to kb552092 to update the Selvane Threat Prevention package on the Gateway to the "
         "compatible version for a full set of functionality";
}

// A later check's message replaces an earlier one; a version failure stays.
// What changed is handed on at once.
void Add(VersionOutcome& outcome, VersionOutcome found, const VersionInputs& in) {
  // A finding with neither a message nor a failure changes nothing and does not call the sink.
  if (found.notice.empty() && !found.version_failure) return;
  if (!found.notice.empty()) outcome.notice = std::move(found.notice);
  // Once set, the failure stays set; a later check that finds none cannot clear it.
  outcome.version_failure = outcome.version_failure || found.version_failure;
  // The sink receives the whole outcome so far, not just this finding.
  if (in.sink) in.sink(outcome);
}

}  // namespace

utils::Result<VersionOutcome> checkVersion(VerType type, std::string_view other_ver, std::string_view gw_ver,
                                           const VersionInputs& in) {
  const utils::Logger logger = config::GetLogger();
  // The parse order decides which error is reported: gw major, gw minor, other major, then other
  // minor. For example, a gw_ver of "3" fails on its minor part before other_ver is read at all.
  int64_t parts[4] = {};
  const std::pair<std::string_view, size_t> order[4] = {{gw_ver, 0}, {gw_ver, 1}, {other_ver, 0}, {other_ver, 1}};
  for (size_t i = 0; i < 4; ++i) {
    auto [v, err] = VersionPart(order[i].first, order[i].second);
    if (err) return {{}, std::move(err)};
    parts[i] = v;
  }
  const auto [gw_major, gw_minor, other_major, other_minor] = parts;

  VersionOutcome found;
  // Majors are compared first, and a difference always yields a message with a failure. With equal
  // majors, a lower gateway minor gives a notice only for the profile and policy checks, and a
  // higher gateway minor gives one only for the API check. Example: a profile check of gw "1.2"
  // against "1.3" answers the notice with ", internal version 1.2" and no failure.
  if (gw_major < other_major) {
    logger.Error("error", "gwVerMajor < otherVerMajor");
    found = {kGatewayOlderMsg, true};
  } else if (gw_major > other_major) {
    logger.Error("error", "gwVerMajor > otherVerMajor");
    found = {kManagementOlderMsg, true};
    // This only adds a log record; what is answered is unchanged.
    if (type == VerTypePolicy && !in.InPolicyInst) logger.Error("error", "Upgrade code is missing");
  } else if (gw_minor < other_minor) {
    // A newer API minor on the management side is served as it is.
    if (type != VerTypeApi) {
      logger.Error("error", "gwVerMinor < otherVerMinor");
      found.notice = CompatibilityNotice(in, ", internal version " + std::string(gw_ver));
    }
  } else if (gw_minor > other_minor) {
    logger.Error("error", "gwVerMinor > otherVerMinor");
    if (type == VerTypeApi) found.notice = CompatibilityNotice(in, ", api version " + std::string(other_ver));
  }
  // Equal majors and minors answer an empty outcome; parts after the minor are never read.
  return {std::move(found), {}};
}

utils::Result<std::string> resolveMgmtVersion(std::string_view user_override) {
  const utils::SearchResult found =
      utils::SearchJsonPath(user_override, {"data", "simplified_tp_dc", "metaInfo", "version"});
  // A missing path, a number or an object at the path all answer this error.
  if (found.kind != utils::ValueKind::kString) {
    return {{}, utils::Error("could not retrieve version (data->simplified_tp_dc->metaInfo->version)")};
  }
  return {std::string(found.value), {}};
}

utils::Result<VersionOutcome> checkMgmtVersion(VerType type, const std::map<std::string, nlohmann::json>& overrides_obj,
                                               std::string_view configured_ver, const VersionInputs& in) {
  const auto user_override = overrides_obj.find("userOverride");
  if (user_override == overrides_obj.end()) return {{}, utils::Error("could not find userOverride key inside Obj")};
  // The override is encoded back to JSON text because the path search works on text.
  auto [text, encode_err] = utils::EncodeAny(user_override->second);
  if (encode_err) return {{}, std::move(encode_err)};
  auto [version, version_err] = resolveMgmtVersion(text);
  // Managements that predate versioned data send no version, or "10".
  if (version_err || version == "10") version = kDefaultMgmtVersion;
  // The management version is passed as other_ver and the configured version as gw_ver.
  return checkVersion(type, version, configured_ver, in);
}

void checkTeVersion(const utils::ProductPaths& paths) {
  const utils::Logger logger = config::GetLogger();
  const utils::FileContent file = utils::ReadWholeFile(paths.Gw("/teCurrentPack/te_ver.ini"));
  if (file.error) {
    logger.Error("checkTeVersion", "Failed reading TE version configuration file: " + file.error.message());
    return;
  }
  logger.Info("checkTeVersion", "TE version file content: " + file.text);
  // The views point into file.text, which lives until the function returns.
  const std::optional<std::pair<std::string_view, std::string_view>> version = FirstDottedNumber(file.text);
  if (!version) {
    logger.Error("checkTeVersion", "Error in parsing version string");
    return;
  }
  logger.Info("checkTeVersion", "TE version: " + std::string(version->first) + "." + std::string(version->second));
}

utils::Error checkTexVersion(const utils::ProductPaths& paths, utils::CommandRunner& runner) {
  const utils::Logger logger = config::GetLogger();
  const auto [raw_ver, ver_err] = utils::GetGwVersion(runner);
  if (ver_err) {
    logger.Error("checkTexVersion", "Error in getting GW version");
    // A gateway version that cannot be read answers no error, so no RTF notice is raised.
    return {};
  }
  const std::string_view gw_ver = utils::TrimSpace(raw_ver);
  logger.Info("checkTexVersion", "gwVer: " + std::string(gw_ver));
  // Only this release can run an engine without RTF support.
  if (gw_ver != "V47") return {};

  const std::string path = paths.Gw("/conf/tex_engine_version");
  const utils::FileContent file = utils::ReadWholeFile(path);
  if (file.error) {
    logger.Error("checkTexVersion", "Error reading TEX version file");
    return {};
  }
  const std::string_view content = utils::TrimSpace(file.text);
  // "Base" is tested before parsing because it is not a number; it answers the notice just as an
  // old version does.
  if (content == "Base") {
    logger.Warn("checkTexVersion", "TEX version is base. RTF will not be supported");
    return utils::Error(kRtfNotice);
  }
  logger.Info("checkTexVersion", path + " content is: " + file.text);
  // Anything ParseInt rejects, such as "14a", is logged and answers no error.
  const auto [tex_ver, parse_err] = ParseInt(content);
  if (parse_err) {
    logger.Error("checkTexVersion", "Error parsing TEX version");
    return {};
  }
  if (tex_ver < kMinTexVersion) {
    logger.Warn("checkTexVersion",
                "TEX version is smaller than " + std::to_string(kMinTexVersion) + ". RTF will not be supported");
    return utils::Error(kRtfNotice);
  }
  return {};
}

utils::Result<VersionOutcome> runVersionChecks(const std::map<std::string, nlohmann::json>& profile_overrides,
                                               const std::map<std::string, nlohmann::json>& policy_overrides,
                                               const VersionInputs& in, const utils::ProductPaths& paths,
                                               utils::CommandRunner& runner) {
  VersionOutcome outcome;
  auto [profile, profile_err] = checkMgmtVersion(VerTypeProfile, profile_overrides, in.ProfileVersion, in);
  // The outcome answered beside an error holds what the earlier checks found; for the profile
  // check it is still empty.
  if (profile_err) return {std::move(outcome), std::move(profile_err)};
  Add(outcome, std::move(profile), in);
  // Example: a profile check with gateway major 2 against management major 1 sets the failure, so
  // the policy and API checks are skipped, but the engine checks below still run.
  if (!outcome.version_failure) {
    auto [policy, policy_err] = checkMgmtVersion(VerTypePolicy, policy_overrides, in.PolicyVersion, in);
    if (policy_err) return {std::move(outcome), std::move(policy_err)};
    Add(outcome, std::move(policy), in);
  }
  if (!outcome.version_failure) {
    // The API check passes GwApiVer as the management side and MtVersion as the gateway side.
    auto [api, api_err] = checkVersion(VerTypeApi, in.GwApiVer, in.MtVersion, in);
    if (api_err) return {std::move(outcome), std::move(api_err)};
    Add(outcome, std::move(api), in);
  }
  checkTeVersion(paths);
  // The TEX notice is added with no failure, so it replaces any earlier message while a version
  // failure already found stays set.
  if (utils::Error notice = checkTexVersion(paths, runner)) Add(outcome, {notice.message(), false}, in);
  return {std::move(outcome), {}};
}

}  // namespace policy
