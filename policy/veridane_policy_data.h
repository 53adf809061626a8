#pragma once

// The assembly of the one VERIDANE profile from the state directory's files,
// the profile template of the updates directory and the settings defaults.
//
// Every lookup reads its files anew; nothing is kept between calls.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "policy/profiles_handler.h"
#include "policy/version_checks.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/result.h"

namespace collector {
class CkSource;
}  // namespace collector

namespace policy {

struct VeridanePolicyData {
  std::string json_data;          // the assembled policy JSON
  std::string profile_file_name;  // kept with the handler, read by no query
  std::string profile_name;
  std::string diag_json_data;  // the diagnostics report data
  VersionOutcome versions{};   // what the version checks found
};

// An element of local.dynamic_overrides.json, decoded.
using OverridesObject = std::map<std::string, nlohmann::json>;

// The outside programs that a load consults; null stands for the system's
// own (the system runner, $GWDIR/bin/ck_list). The report is signed with
// the configured ReportSigningKey.
struct VeridaneSources {
  utils::CommandRunner* runner = nullptr;  // version checks and the report's gateway version
  collector::CkSource* cks = nullptr;      // the report's identifier list
};

// Assembles the profile; an empty updates_dir stands for veridanePolicyDir(paths).
// key_map is the VERIDANE key map, which the settings overrides write
// through; paths is the product tree read; versions are what the version
// checks compare. On an error the four assembled results are empty and the
// load fails; versions still holds what the checks found before it, which
// the reload keeps.
utils::Result<VeridanePolicyData> GetVeridanePolicyData(const std::string& state_dir, const std::string& updates_dir,
                                                        const URLResolverMap& key_map, const utils::ProductPaths& paths,
                                                        const VersionInputs& versions);
utils::Result<VeridanePolicyData> GetVeridanePolicyData(const std::string& state_dir, const std::string& updates_dir,
                                                        const URLResolverMap& key_map, const utils::ProductPaths& paths,
                                                        const VersionInputs& versions, const VeridaneSources& sources);

// The uid of the first element of local.SimplifiedThreatPolicy.json whose
// threatPreventionMainProfile (objId) is a string. Errors: the file reader's;
// the decoder's when the file is not an array of objects or nulls; the
// system's "failed to extract ..." texts when no element has one.
utils::Result<std::string> getCurrentProfileUid(const std::string& state_dir);
utils::Result<std::string> getCurrentPolicyUid(const std::string& state_dir);

// The first element of local.dynamic_overrides.json whose targetObjId equals
// the uid byte for byte. Errors as above, and "profile (policy) uid does not
// exists in /local.dynamic_overrides.json".
utils::Result<OverridesObject> getPolicyProfileObjectFromOverrides(const std::string& state_dir,
                                                                   const std::string& profile_uid);
utils::Result<OverridesObject> getPolicyOverridesObject(const std::string& state_dir);

// The policy user override as compact JSON text.
utils::Result<std::string> getUserOverridesData(const std::string& state_dir);

// metaInfo/templateName of a user override + ".json"; "could not retrieve
// profile file name" when that is not a string. The name is the raw string,
// escapes as written.
utils::Result<std::string> resolveProfileFileName(std::string_view user_override);

// data/simplified_tp_dc/data/profileName of the profile, title-cased; "could
// not retrieve profile name" when that is not a string.
utils::Result<std::string> resolveProfileName(std::string_view profile);

// Every character that begins a word mapped to its title case; a word
// begins at the start and after an ASCII character other than a letter,
// digit or "_", or after a non-ASCII space. Nothing is lower-cased.
std::string TitleCase(std::string_view text);

// $GWDIR/conf/settings_policy_defaults.json, compacted.
utils::Result<std::string> getDefaultPolicy(const utils::ProductPaths& paths);

// The defaults merged with the policy user override by the merge script.
utils::Result<std::string> getSettingsPolicy(const std::string& state_dir, const utils::ProductPaths& paths);

// profile with the settings overrides of the settings policy applied.
utils::Result<std::string> applySettingsOverride(const std::string& state_dir, std::string_view profile,
                                                 const URLResolverMap& key_map, const utils::ProductPaths& paths);

}  // namespace policy
