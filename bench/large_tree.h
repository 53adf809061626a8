#pragma once

// A large, realistic VERIDANE product tree for the reload benchmark: the
// demo tree of examples/ with its four big inputs replaced by generated ones
// of a gateway's sizes (profile template about 208 KB, state overrides
// about 279 KB, settings-policy defaults about 6.7 MB, file-type database
// about 97 KB) and a key map that also serves the policy's file-type actions
// and a key whose transform reads them back over the loopback.
//
// The content is deterministic (a fixed seed), so every run and every
// machine gets the same bytes.

#include <cstddef>
#include <string>

namespace bench {

// The generated documents, as written.
struct LargeTree {
  std::string template_json;      // rez/tp_veridane_policy/<kLargeTemplateName>.json
  std::string dynamic_overrides;  // state/local/REZ/local.dynamic_overrides.json
  std::string simplified_policy;  // state/local/REZ/local.SimplifiedThreatPolicy.json
  std::string settings_defaults;  // conf/settings_policy_defaults.json
  std::string file_types_db;      // conf/vtp_file_types.json
  std::string veridane_key_map;   // conf/VexalVeridaneModeMap
};

inline constexpr char kLargeTemplateName[] = "large_template";
// The plain key and the key whose transform asks the service for the
// policy's file-type actions.
inline constexpr char kPlainKey[] = "te_hold_mode";
inline constexpr char kLoopbackKey[] = "te_file_types";

LargeTree MakeLargeTree();

// Writes the generated documents over a copy of the demo's gw tree at
// gw_dir (its conf/, rez/ and state/local/REZ/ directories must exist).
// Answers an empty text, or what failed.
std::string WriteLargeTree(const std::string& gw_dir, const LargeTree& tree);

}  // namespace bench
