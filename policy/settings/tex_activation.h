#pragma once

// The Threat Extraction (TeX) pass of the settings overrides: decides whether
// TeX is on or off on this gateway and why, writes that decision into the
// profile, and copies the sanitized-file settings into the profile's scrub
// configuration.
//
// The pass keeps no state; it runs on the loading thread, starts the gateway
// command and `pgrep` there and waits for them without a time limit. Inputs
// are JSON texts; results are new texts (the inputs are never changed).

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "policy/settings/memory_check.h"
#include "policy/settings/settings.h"
#include "utils/result.h"

namespace settings {

// The decoding target for the TeX activation override in the settings policy.
struct sanitizationActivationType {
  struct SanitizationActivationRec {
    bool Overridden = false;  // "overridden"
    bool Value = false;       // "value"
  };
  struct AdvancedSettingsRec {
    SanitizationActivationRec SanitizationActivation;  // "sanitizationActivation"
  };
  struct AdditionalSettingsRec {
    AdvancedSettingsRec AdvancedSettings;  // "advancedSettings"
  };
  struct InnerDataRec {
    AdditionalSettingsRec AdditionalSettings;  // "additionalSettings"
  };
  struct SimplifiedTpDcRec {
    InnerDataRec Data;  // "data"
  };
  struct DataRec {
    SimplifiedTpDcRec SimplifiedTpDc;  // "simplified_tp_dc"
  };
  DataRec Data;  // "data"
};

inline constexpr char kTexPolicyOverrideReason[] = "\"Policy override\"";
inline constexpr char kTexCorvaneReason[] = "\"Corvane GW, Enable TeX\"";
inline constexpr char kTexMemoryReason[] =
    "\"There is not enough memory available. For more information refer to kb552091\"";

// The whole pass: activation first, then the three scrub-configuration rows.
// An error means the profile cannot be assembled; the value is then empty.
utils::Result<std::string> handleTex(std::string_view settingsPolicy, std::string_view profile,
                                     const policy::URLResolverMap& keyMap, const TexEnv& env = {});
// The same, reading the rows' sources through sources (whose policy() is the
// settings policy).
utils::Result<std::string> handleTex(const SourceReader& sources, std::string_view profile,
                                     const policy::URLResolverMap& keyMap, const TexEnv& env = {});

// The TeX table: row name to row, built anew on every call.
settingsTable initTexPathMapper();

// The 396-byte watermark object inserted when access to the original file is allowed.
const std::string& getWatermarkTypesList();

// Copies one row's setting from the settings policy into the profile.
utils::Result<std::string> handleTexField(std::string_view settingsPolicy, std::string_view profile,
                                          const std::string& rowName, const settingsMap& row);

// Applies the first activation rule that holds (override, Corvane gateway,
// memory shortage); with none, answers the profile unchanged.
utils::Result<std::string> updateTexValues(std::string_view settingsPolicy, std::string_view profile,
                                           const policy::URLResolverMap& keyMap, const TexEnv& env = {});

// (overridden, value) of the settings policy's sanitizationActivation;
// (false, false) when absent or undecodable.
std::pair<bool, bool> isTexSanitizationOverridden(std::string_view settingsPolicy);

// True when the gateway's kernel parameter is_tex_on_corvane is 1.
bool getIsCorvaneGw(const TexEnv& env = {});

// Writes the flag and the reason (a JSON text, written unchanged) at the paths
// of the "profile_tex_enabled" and "policy_tex_activation_reason" entries.
utils::Result<std::string> setTexActivationStatus(std::string_view profile, const policy::URLResolverMap& keyMap,
                                                  bool isEnabled, std::string_view reason);

}  // namespace settings
