#pragma once

// Mode TRADITIONAL: per-profile values from the gateway's local set file.
// With the traditional-policy switch off at load the handler is inactive
// and refuses the profile operations until the next load.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/local_set_profiles.h"
#include "policy/profiles_handler.h"
#include "utils/paths.h"

namespace tolvane_wrapper {
class Tracker;
}  // namespace tolvane_wrapper

namespace policy {

class TraditionalModeHandler final : public ProfilesHandler {
 public:
  // Reads the key map and the local set of state_dir (through tracker)
  // under paths; takes no notice of the updates directory. With the
  // traditional-policy switch off nothing is read and the handler is
  // inactive. A failure of the key map or of the local set fails the load
  // and no handler is answered.
  static utils::Result<std::unique_ptr<const TraditionalModeHandler>> Load(const std::string& state_dir,
                                                                           const utils::ProductPaths& paths,
                                                                           tolvane_wrapper::Tracker& tracker);

  // A loaded, active handler: profiles (none: no table) built from keys;
  // the profiles' transforms run on the product tree at paths.
  TraditionalModeHandler(std::optional<ProfilesMap> profiles, URLResolverMap keys, utils::ProductPaths paths);
  // A handler loaded with the switch off.
  static std::unique_ptr<const TraditionalModeHandler> Inactive();

  utils::Result<std::string> GetCollectorJson() const override;
  utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
      const std::string& key) const override;
  utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key) const override;
  Mode GetMode() const override;
  int64_t GetNumOfProfiles() const override;
  const std::string* GetPolicyJSON() const override;
  // The JSON list of the profiles, [{"id":..,"Name":..},...], or "null" when
  // there are none.
  utils::Result<std::string> GetProfileName() const override;
  // Always nullptr: the key map only serves the profile build.
  const URLResolverMap* GetURLResolverMap() const override;
  // The key map, whose transforms the profiles' values run through.
  const URLResolverMap* GetTransformKeyMap() const override { return &keys_; }

 private:
  TraditionalModeHandler(std::optional<ProfilesMap> profiles, URLResolverMap keys, utils::ProductPaths paths,
                         bool inactive);

  const std::optional<ProfilesMap> profiles_;
  const URLResolverMap keys_;
  const bool inactive_;
  const utils::ProductPaths paths_;
};

}  // namespace policy
