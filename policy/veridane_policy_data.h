#pragma once

// The assembly of the one VERIDANE profile from the state directory's files,
// the profile template of the updates directory and the settings defaults.

#include <string>

#include "policy/profiles_handler.h"
#include "utils/result.h"

namespace policy {

struct VeridanePolicyData {
  std::string json_data;          // the assembled policy JSON
  std::string profile_file_name;  // kept with the handler, read by no query
  std::string profile_name;
  std::string diag_json_data;     // the diagnostics report data
};

// Assembles the profile; an empty updates_dir stands for veridanePolicyDir().
// key_map is the VERIDANE key map, which the settings overrides write
// through. The handler keeps whatever is filled in, also beside an error,
// and the error fails the load.
utils::Result<VeridanePolicyData> GetVeridanePolicyData(const std::string& state_dir,
                                                        const std::string& updates_dir,
                                                        const URLResolverMap& key_map);

}  // namespace policy
