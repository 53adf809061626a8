#pragma once

// Mode VERIDANE: one profile assembled at load, plus the local-set profiles
// when a key of the key map reads the local set.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/local_set_profiles.h"
#include "policy/profiles_handler.h"
#include "policy/veridane_policy_data.h"
#include "policy/versions.h"
#include "utils/paths.h"

namespace tolvane_wrapper {
class Tracker;
}  // namespace tolvane_wrapper

namespace policy {

class VeridaneHandler final : public ProfilesHandler {
 public:
  // Reads the key map, the local set of state_dir (through tracker) when a
  // key reads it, and assembles the profile (veridane_policy_data.h) under
  // paths; versions are what the version checks compare. Answers the
  // handler, or an error and no handler, and beside either what the version
  // checks found.
  static utils::Result<LoadedProfiles> Load(const std::string& state_dir, const std::string& updates_dir,
                                            const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                            const VersionInputs& versions);

  // A loaded handler: the key map keys, the local-set profiles (none: not
  // built) and the assembled profile; the local-set values' transforms run
  // on the product tree at paths.
  VeridaneHandler(URLResolverMap keys, std::optional<ProfilesMap> local_set_profiles, VeridanePolicyData assembled,
                  utils::ProductPaths paths);

  utils::Result<std::string> GetCollectorJson() const override;
  utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
      const std::string& key) const override;
  utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key) const override;
  Mode GetMode() const override;
  int64_t GetNumOfProfiles() const override;
  const std::string* GetPolicyJSON() const override;
  utils::Result<std::string> GetProfileName() const override;
  const URLResolverMap* GetURLResolverMap() const override;

 private:
  const std::string profile_name_;
  const URLResolverMap keys_;
  const std::string json_data_;
  const std::string profile_file_name_;  // kept, read by no operation
  const std::string diag_json_data_;
  const std::optional<ProfilesMap> local_set_profiles_;  // none when not built or the build failed
  const utils::ProductPaths paths_;
};

}  // namespace policy
