#pragma once

// Mode TRADITIONAL: per-profile values from the gateway's local set file.
// With the traditional-policy switch off at load the handler stays inactive
// and refuses the profile operations until the next load.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/local_set_profiles.h"
#include "policy/profiles_handler.h"
#include "utils/paths.h"

namespace tolvane_wrapper {
class Tracker;
}  // namespace tolvane_wrapper

namespace policy {

class TraditionalModeHandler : public ProfilesHandler {
 public:
  // Reads its key map (and the rest of its files) under paths, and the
  // local set through tracker, which only Load uses.
  TraditionalModeHandler(utils::ProductPaths paths, tolvane_wrapper::Tracker& tracker)
      : paths_(std::move(paths)), tracker_(&tracker) {}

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
  const URLResolverMap* GetTransformKeyMap() const override { return &URLsToPath; }
  // Takes no notice of updates_dir.
  utils::Error Load(const std::string& state_dir, const std::string& updates_dir) override;

  // Filled by Load; open so that tests can build a loaded handler.
  std::optional<ProfilesMap> profiles;
  URLResolverMap URLsToPath;
  bool inactive = false;

 private:
  utils::ProductPaths paths_;
  tolvane_wrapper::Tracker* tracker_;
};

}  // namespace policy
