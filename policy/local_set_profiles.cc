#include "policy/local_set_profiles.h"

namespace policy {

namespace {
constexpr char kNullProfilesMap[] = "null profiles map";
}  // namespace

// The local set is not read yet: a build answers an empty table, which the
// handlers treat as a local set without profiles.
utils::Result<std::optional<ProfilesMap>> CreateLocalSetProfiles(const URLResolverMap& /*key_map*/,
                                                                 const std::string& /*state_dir*/) {
  return {ProfilesMap{}, {}};
}

utils::Result<std::string> GetLocalSetProfileValue(ProfileID /*id*/, const std::string& /*key*/,
                                                   const ProfilesMap* profiles) {
  if (profiles == nullptr) return {"", utils::Error(kNullProfilesMap)};
  return {"", utils::Error("profile not found")};
}

utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
    const std::string& /*key*/, const ProfilesMap* profiles) {
  if (profiles == nullptr) return {std::nullopt, utils::Error(kNullProfilesMap)};
  return {std::nullopt, utils::Error("profile not found")};
}

}  // namespace policy
