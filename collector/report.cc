/*
 * Builds the diagnostic report text from the policy and profile overrides, a signed CK list, the
 * configured update packages and the versions. LoadCollectorData gathers these in that order and
 * stops at the first failure. Collector::GetJson then writes them as tab-indented JSON through
 * WriteReport. The CK source and the command runner can be supplied through ReportSources, with
 * command-based defaults otherwise. The signing key comes from the sources, then from the
 * configuration, then from a default.
 */
#include "collector/report.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "config/config.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"

namespace collector {
namespace {

// The same message is used whether the overrides object is null or has no userOverride member.
constexpr std::string_view kNoUserOverride = "could not find userOverride key inside policyOverridesObj";

// Writes each entry as {"ck": ..., "ckHmac": ...} under its key.
void WriteCkTable(utils::JsonWriter& w, const CkTable& table) {
  w.BeginObject();
  for (const auto& [key, ck] : table) {
    w.Key(key).BeginObject();
    w.Key("ck").String(ck.CK);
    w.Key("ckHmac").String(ck.CKHmac);
    w.EndObject();
  }
  w.EndObject();
}

void WriteTable(utils::JsonWriter& w, const Table& table) {
  w.BeginObject();
  for (const auto& [key, value] : table) {
    w.Key(key).Any(value);
  }
  w.EndObject();
}

// The metaInfo member comes first, then data. An empty override table leaves its key out, as
// happens when the user override data object has no members.
void WriteReport(utils::JsonWriter& w, const ReportTmp& report) {
  w.BeginObject();
  w.Key("metaInfo").BeginObject();
  w.Key("ckInfoList");
  WriteCkTable(w, report.MetaData.CKList);
  w.EndObject();

  const Collector& data = report.Data;
  w.Key("data").BeginObject();
  if (!data.PolicyOverrides.empty()) {
    w.Key("policyOverrides");
    WriteTable(w, data.PolicyOverrides);
  }
  if (!data.ProfileOverrides.empty()) {
    w.Key("profileOverrides");
    WriteTable(w, data.ProfileOverrides);
  }
  w.Key("profileName").String(data.Profile);
  w.Key("versions").BeginObject();
  w.Key("profileVersion").String(data.VersionsList.ProfileVer);
  w.Key("PolicyVersion").String(data.VersionsList.PolicyVer);
  w.Key("GWVersion").String(data.VersionsList.GWVer);
  w.EndObject();
  w.Key("zmUpdatePackages").BeginObject();
  for (const auto& [key, pkg] : data.ZMUpdatePackages) {
    w.Key(key).BeginObject();
    w.Key("product").String(pkg.Product);
    w.Key("take").String(pkg.Take);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
}

// Pieces are kept as they are, empty ones included, so that the signature
// covers exactly what the gateway reported.
std::string SortCks(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  std::sort(pieces.begin(), pieces.end());
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ',';
    joined += pieces[i];
  }
  return joined;
}

}  // namespace

utils::Result<std::string> Collector::GetJson() const {
  ReportTmp report{MetaInfo{CKList}, *this};
  // An empty line prefix and one tab per nesting level.
  utils::JsonWriter w(utils::JsonIndent{"", "\t"});
  WriteReport(w, report);
  return w.Finish();
}

CommandCkSource::CommandCkSource(utils::CommandRunner& runner, std::vector<std::string> argv)
    : runner_(runner), argv_(std::move(argv)) {}

// A runner failure gives nullopt, which GetCKsList turns into an error. After that, one trailing
// "\n" and then one trailing "\r" are removed, so "abc\r\n" becomes "abc", while "abc\n\r" becomes
// "abc\n".
std::optional<std::string> CommandCkSource::GetCks() {
  auto [out, err] = runner_.Run(argv_);
  if (err) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

// An unset key in the configuration falls back to kDefaultReportSigningKey.
std::string ConfiguredSigningKey() {
  std::string key = config::Conf().ConfigFile.ReportSigningKey;
  return key.empty() ? std::string(kDefaultReportSigningKey) : key;
}

bool IsPlaceholderSigningKey(std::string_view key) { return key.empty() || key == kDefaultReportSigningKey; }

// An empty key passes, because an empty key falls back to the default. Otherwise the key must be
// exactly 36 characters, with '-' where the template has one and a lowercase hex digit everywhere
// else. Uppercase digits are rejected.
utils::Error CheckReportSigningKey(std::string_view key) {
  if (key.empty()) return {};
  constexpr std::string_view kForm = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  bool valid = key.size() == kForm.size();
  for (size_t i = 0; valid && i < key.size(); ++i) {
    const char c = key[i];
    valid = kForm[i] == '-' ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (valid) return {};
  return utils::Error(
      "ReportSigningKey must be 36 characters in UUID form: lowercase hexadecimal digits in groups of "
      "8, 4, 4, 4 and 12 joined by hyphens");
}

// Returns the HMAC-MD5 of message under key, encoded in base64. The 16-byte MD5 digest becomes 24
// characters, padding included.
std::string CreateMd5Hmac(std::string_view message, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  static const unsigned char kEmpty = 0;
  // A null data pointer is not accepted for empty input; any valid one is.
  const auto* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  const void* key_data = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_md5(), key_data, static_cast<int>(key.size()), data, message.size(), digest, &digest_len) == nullptr) {
    // MD5 is built into libcrypto; a failure here means the library is broken.
    std::abort();
  }
  // 4 output bytes per 3 input bytes, rounded up, plus the terminating NUL that EVP_EncodeBlock
  // writes; n excludes that NUL.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

std::string CalculateHmac(std::string_view message, std::string_view key) { return CreateMd5Hmac(message, key); }

// A null object or a missing userOverride is an error. Otherwise userOverride is encoded to text
// and searched at data/simplified_tp_dc/data. When no object is there, the result is nullopt
// without an error, and OverridesOrDefault then uses its default table.
utils::Result<std::optional<Table>> GetOverrides(const Table* overrides_obj) {
  if (overrides_obj == nullptr) return {std::nullopt, utils::Error(std::string(kNoUserOverride))};
  const auto user_override = overrides_obj->find("userOverride");
  if (user_override == overrides_obj->end()) {
    return {std::nullopt, utils::Error(std::string(kNoUserOverride))};
  }
  auto [text, encode_err] = utils::EncodeAny(user_override->second);
  if (encode_err) return {std::nullopt, std::move(encode_err)};
  const utils::SearchResult found = utils::SearchJsonPath(text, {"data", "simplified_tp_dc", "data"});
  if (found.kind != utils::ValueKind::kObject) return {std::nullopt, {}};
  auto [value, decode_err] = utils::DecodeAny(found.value);
  if (decode_err) return {std::nullopt, std::move(decode_err)};
  Table table;
  for (auto& [key, member] : value.items()) table.emplace(key, std::move(member));
  return {std::move(table), {}};
}

namespace {

// The user override of overrides_obj (GetOverrides), or default_data when it
// holds none; a failure is logged under the caller's logger, naming which
// overrides ("policy", "profile") failed.
utils::Result<Table> OverridesOrDefault(const Table* overrides_obj, std::string_view which, Table default_data,
                                        const utils::Logger& logger) {
  auto [found, err] = GetOverrides(overrides_obj);
  if (err) {
    logger.Error("error", "failed to retrieve " + std::string(which) + " overrides " + err.message());
    return {{}, std::move(err)};
  }
  if (found) return {std::move(*found), {}};
  return {std::move(default_data), {}};
}

}  // namespace

// The default used when there is no user override data is a table holding the three use flags, all
// false.
utils::Result<Table> GetPolicyOverrides(const Table* policy_overrides_obj) {
  return OverridesOrDefault(
      policy_overrides_obj, "policy",
      Table{{"policyOverrides",
             {{"additionalSettingsUse", false}, {"fileTypesOverridesUse", false}, {"gradualDeploymentUse", false}}}},
      config::GetLogger());
}

utils::Result<Table> GetProfileOverrides(const Table* profile_overrides_obj) {
  return OverridesOrDefault(profile_overrides_obj, "profile",
                            Table{{"profileOverrides", {{"profileOverridesUse", false}}}}, config::GetLogger());
}

// The HMAC is computed over the sorted list, and the result is one entry keyed "0" that holds the
// sorted text and its HMAC.
utils::Result<CkTable> GetCKsList(CkSource& source, std::string_view key) {
  const std::optional<std::string> cks = source.GetCks();
  if (!cks) return {{}, utils::Error("could not find CK on gw")};
  std::string sorted = SortCks(*cks);
  std::string hmac = CalculateHmac(sorted, key);
  return {CkTable{{"0", CK{std::move(sorted), std::move(hmac)}}}, {}};
}

utils::Result<Versions> GetVersions(const std::string& policy_version, const std::string& profile_version,
                                    utils::CommandRunner& runner) {
  auto [gw_version, err] = utils::GetGwVersion(runner);
  if (err) return {{}, std::move(err)};
  // Versions takes the profile version first, while this function takes the policy version first.
  return {Versions{profile_version, policy_version, std::move(gw_version)}, {}};
}

utils::Result<std::string> LoadCollectorData(const Table* policy_overrides_obj, const Table* profile_overrides_obj,
                                             const std::string& profile_name, const ReportSources& sources) {
  auto logger = config::GetLogger();
  auto [policy_overrides, policy_err] = GetPolicyOverrides(policy_overrides_obj);
  if (policy_err) {
    logger.Error("error", "failed to retrieve policy overrides " + policy_err.message());
    return {"", std::move(policy_err)};
  }
  auto [profile_overrides, profile_err] = GetProfileOverrides(profile_overrides_obj);
  if (profile_err) {
    logger.Error("error", "failed to retrieve profile overrides " + profile_err.message());
    return {"", std::move(profile_err)};
  }
  // Built on every call, but its program runs only if no source was supplied in sources.
  CommandCkSource default_cks(utils::SystemRunner(), {sources.paths.Gw(kCkListProgram)});
  CkSource& cks = sources.cks != nullptr ? *sources.cks : default_cks;
  // An explicit key in sources wins over the configured key, which wins over the default.
  const std::string signing_key = sources.signing_key.empty() ? ConfiguredSigningKey() : sources.signing_key;
  auto [ck_list, ck_err] = GetCKsList(cks, signing_key);
  if (ck_err) {
    logger.Error("error", "failed to retrieve the CKs list " + ck_err.message());
    return {"", std::move(ck_err)};
  }
  const config::Configuration conf = config::Conf();
  if (!conf.ZmUpdatePackages) {
    logger.Error("error", "packages list is empty");
    return {"", {}};
  }
  utils::CommandRunner& runner = sources.runner != nullptr ? *sources.runner : utils::SystemRunner();
  auto [versions, version_err] = GetVersions(conf.ConfigFile.PolicyVersion, conf.ConfigFile.ProfileVersion, runner);
  if (version_err) {
    logger.Error("error", "failed to get versions " + version_err.message());
    return {"", std::move(version_err)};
  }
  // The configured update package list is passed on after the empty check above.
  Collector data{std::move(ck_list), std::move(policy_overrides), std::move(profile_overrides),
                 profile_name,       std::move(versions),         *conf.ZmUpdatePackages};
  auto [text, json_err] = data.GetJson();
  if (json_err) {
    logger.Error("error", "failed to create diag data json " + json_err.message());
    return {"", std::move(json_err)};
  }
  // The warning is logged only after the report was built successfully.
  if (IsPlaceholderSigningKey(signing_key)) logger.Warn("msg", kPlaceholderKeyWarning);
  return {std::move(text), {}};
}

// The CA bundle path is under the Zm root and the other three are under the Gw root.
ReportPaths ReportPathsIn(const utils::ProductPaths& paths) {
  ReportPaths report;
  report.caBundlePath = paths.Zm("/conf/ca-bundle.crt");
  report.curlCliPath = paths.Gw("/bin/curl_cli");
  report.diagReportPath = paths.Gw("/tmp/vtp_diag.json");
  report.gwSettingsPath = paths.Gw("/state/local/REZ/local.gw_set");
  return report;
}

}  // namespace collector
