#pragma once

// The diagnostics report of a VERIDANE load: the user's policy and profile
// overrides, the profile name, three version texts and the installed update
// bundles, together with the gateway's identifier list and its signature.
//
// The report is built once per load and then only passed around as text; a
// reader never needs a lock. Nothing here keeps state. Every operation may
// run in several threads at once, but the policy engine calls
// LoadCollectorData from one load at a time.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/gateway.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/result.h"

namespace collector {

// A decoded JSON object: text keys, any JSON values (numbers as doubles).
using Table = std::map<std::string, nlohmann::json>;

struct CK {
  std::string CK;      // "ck": the identifier list, sorted
  std::string CKHmac;  // "ckHmac": its signature
};

// The content of ckInfoList: the one member "0".
using CkTable = std::map<std::string, CK>;

struct Versions {
  std::string ProfileVer;  // "profileVersion"
  std::string PolicyVer;   // "PolicyVersion"
  std::string GWVer;       // "GWVersion"
};

struct Collector {
  CkTable CKList;                            // written under metaInfo, not here
  Table PolicyOverrides;                     // "policyOverrides", left out when empty
  Table ProfileOverrides;                    // "profileOverrides", left out when empty
  std::string Profile;                       // "profileName"
  Versions VersionsList;                     // "versions"
  utils::ZmUpdatePackages ZMUpdatePackages;  // "zmUpdatePackages", always written

  // The report text: tab-indented, members of records in field order and of
  // tables sorted bytewise, no final newline. Fails only when a value has no
  // JSON form.
  utils::Result<std::string> GetJson() const;
};

struct MetaInfo {
  CkTable CKList;  // "ckInfoList"
};

struct ReportTmp {
  MetaInfo MetaData;  // "metaInfo"
  Collector Data;     // "data"
};

// Where the gateway's identifier list comes from.
class CkSource {
 public:
  virtual ~CkSource() = default;
  // The comma-separated identifier list; nullopt when the gateway has none.
  // An empty text is a list, not the absence of one.
  virtual std::optional<std::string> GetCks() = 0;
};

// Runs a program (argument vector, no shell) and takes its standard output,
// without the final line break, as the identifier list. A program that cannot
// run or fails yields no list.
class CommandCkSource : public CkSource {
 public:
  CommandCkSource(utils::CommandRunner& runner, std::vector<std::string> argv);
  std::optional<std::string> GetCks() override;

 private:
  utils::CommandRunner& runner_;
  std::vector<std::string> argv_;
};

// The program that prints the gateway's identifier list.
inline constexpr std::string_view kCkListProgram = "/bin/ck_list";

// The signing key when the configuration names none ("ReportSigningKey"):
// the deployment sets the real key, which must match the one the
// diagnostics service verifies with. A key is configuration, not code.
inline constexpr std::string_view kDefaultReportSigningKey = "00000000-0000-0000-0000-000000000000";

// The configured ReportSigningKey, or kDefaultReportSigningKey.
std::string ConfiguredSigningKey();

// True for the placeholder: no configured key (empty) or the all-zero one.
// The diagnostics service rejects reports signed with it, and the upload
// client's status does not show that, so start-up and every report built
// with it leave a warn record (kPlaceholderKeyWarning).
bool IsPlaceholderSigningKey(std::string_view key);
inline constexpr std::string_view kPlaceholderKeyWarning =
    "ReportSigningKey is not set: diagnostics reports are signed with the placeholder key "
    "and the diagnostics service rejects them";

// An error unless key is empty (not configured) or 36 characters in UUID
// form: lowercase hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined
// by hyphens. The error text does not repeat the key, which is a secret.
utils::Error CheckReportSigningKey(std::string_view key);

// The outside inputs of a report; null pointers stand for the defaults (a
// CommandCkSource running paths' kCkListProgram with the system runner,
// utils::SystemRunner for the gateway version command).
struct ReportSources {
  CkSource* cks = nullptr;
  utils::CommandRunner* runner = nullptr;
  // Empty: ConfiguredSigningKey().
  std::string signing_key;
  // The product tree the default identifier list is read from.
  utils::ProductPaths paths;
};

// Builds the report from the override objects of the policy and the profile
// (null when absent) and the profile name. No text and no error when the
// configuration holds no update-bundle table; no text and the error of the
// first failing step otherwise. Logs every failure at level error, and a
// report signed with the placeholder key at level warn.
utils::Result<std::string> LoadCollectorData(const Table* policy_overrides_obj, const Table* profile_overrides_obj,
                                             const std::string& profile_name,
                                             const ReportSources& sources = ReportSources());

// The override data at userOverride/data/simplified_tp_dc/data; nullopt when
// no object is there. Fails when the object or its userOverride is absent.
utils::Result<std::optional<Table>> GetOverrides(const Table* overrides_obj);

// GetOverrides, or the default object with the use flags false when there is
// no override data.
utils::Result<Table> GetPolicyOverrides(const Table* policy_overrides_obj);
utils::Result<Table> GetProfileOverrides(const Table* profile_overrides_obj);

// The identifier list sorted and signed with key, as the content of ckInfoList.
utils::Result<CkTable> GetCKsList(CkSource& source, std::string_view key = kDefaultReportSigningKey);

// The configured versions beside the gateway version text, read anew.
utils::Result<Versions> GetVersions(const std::string& policy_version, const std::string& profile_version,
                                    utils::CommandRunner& runner = utils::SystemRunner());

// The report's signature of message.
std::string CalculateHmac(std::string_view message, std::string_view key = kDefaultReportSigningKey);

// Standard Base64 (with padding) of HMAC-MD5 of message under key: 24 characters.
std::string CreateMd5Hmac(std::string_view message, std::string_view key);

// The upload's files under the product tree.
struct ReportPaths {
  std::string caBundlePath;    // $ZMDIR/conf/ca-bundle.crt
  std::string curlCliPath;     // $GWDIR/bin/curl_cli
  std::string diagReportPath;  // $GWDIR/tmp/vtp_diag.json
  std::string gwSettingsPath;  // $GWDIR/state/local/REZ/local.gw_set
};

// The upload's files under paths.
ReportPaths ReportPathsIn(const utils::ProductPaths& paths);

inline constexpr std::string_view reportHeader = "Content-type:application/json";

}  // namespace collector
