#pragma once

// The version checks of a VERIDANE load: whether the management and this
// gateway speak compatible versions of the policy data and of the API, and
// whether the threat-emulation and threat-extraction engines can serve the
// policy.
//
// The checks read only what they are given and answer what they found,
// which the reload then writes into the configuration's reload fields; they
// also write log records. An error means only that a version could not be
// read, and fails the load.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "policy/versions.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/result.h"

namespace policy {

// Which versions are compared.
enum VerType : int32_t {
  VerTypePolicy = 1,   // management policy version against PolicyVersion
  VerTypeProfile = 2,  // management profile version against ProfileVersion
  VerTypeApi = 3,      // GwApiVer against MtVersion
};

// Compares the major and minor numbers of the management-side version
// other_ver and the gateway-side version gw_ver ("major.minor[.more]", each
// a decimal integer with an optional sign). A major mismatch answers a
// message and the version failure; some minor differences answer a
// compatibility notice naming in.VexalTakeNum. The error is the parser's,
// for the first of gw major, gw minor, other major, other minor that is
// missing or not a number; nothing is compared then.
utils::Result<VersionOutcome> checkVersion(VerType type, std::string_view other_ver, std::string_view gw_ver,
                                           const VersionInputs& in);

// The management version inside a user override given as JSON text, at
// data/simplified_tp_dc/metaInfo/version; the error "could not retrieve
// version (data->simplified_tp_dc->metaInfo->version)" when that is not a
// string.
utils::Result<std::string> resolveMgmtVersion(std::string_view user_override);

// checkVersion of the management version found in overrides_obj's
// "userOverride" ("1.0.0" when missing, not a string or "10") against
// configured_ver. Errors: "could not find userOverride key inside Obj",
// the encoder's and checkVersion's.
utils::Result<VersionOutcome> checkMgmtVersion(VerType type, const std::map<std::string, nlohmann::json>& overrides_obj,
                                               std::string_view configured_ver, const VersionInputs& in);

// The first run of decimal digits followed by "." and another run, in
// text, as the two runs, each taken whole (the leftmost, longest match of
// ([0-9]+)\.([0-9]+)); nullopt when there is none.
std::optional<std::pair<std::string_view, std::string_view>> FirstDottedNumber(std::string_view text);

// Logs the threat-emulation engine version from $GWDIR/teCurrentPack/te_ver.ini.
// Never fails and finds nothing for the reload fields.
void checkTeVersion(const utils::ProductPaths& paths);

// On gateway release "V47", examines $GWDIR/conf/tex_engine_version and
// answers the RTF notice as an error when the engine is "Base" or older
// than the first one with RTF support (kMinTexVersion).
// Every other outcome, unreadable inputs included, is logged and answers no
// error. runner runs the product tool that tells the release.
utils::Error checkTexVersion(const utils::ProductPaths& paths, utils::CommandRunner& runner = utils::SystemRunner());

// The whole stage: the profile check, then the policy check and the API
// check unless an earlier check found a version failure, then the engine
// checks (reading the product tree at paths), whose notice replaces any
// message of the others; a later message replaces an earlier one. Answers
// the first error of the profile, policy or API check, which ends the stage
// at once, beside what the checks before it found (the reload keeps that);
// the engine checks never fail it.
utils::Result<VersionOutcome> runVersionChecks(const std::map<std::string, nlohmann::json>& profile_overrides,
                                               const std::map<std::string, nlohmann::json>& policy_overrides,
                                               const VersionInputs& in, const utils::ProductPaths& paths,
                                               utils::CommandRunner& runner = utils::SystemRunner());

}  // namespace policy
