#pragma once

// The traditional policy's profiles, taken from the JSON copy of the
// gateway's local set file: one table of values per profile, built once at
// load and then only read.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "policy/profiles_handler.h"
#include "utils/result.h"

namespace policy {

// One key's value in one profile.
struct ProfileEntry {
  std::string Value;              // the value found, or the default text
  bool isDefault = false;         // the key's path found nothing
  std::string defaultedString;    // the default handed to the key's transform
  std::string transformFuncName;  // the key's transform; empty for none
};

struct Profile {
  std::string Name;
  std::map<std::string, ProfileEntry> Policy;  // by key
};

using ProfilesMap = std::map<ProfileID, Profile>;

// Builds the profiles of <state_dir>/local.set, with an entry for every key
// of key_map. No table when the local set cannot be read. Runs only inside a
// policy load, as loads never overlap.
utils::Result<std::optional<ProfilesMap>> CreateLocalSetProfiles(const URLResolverMap& key_map,
                                                                 const std::string& state_dir);

// The key's value in profile id. profiles is null when the handler holds no
// table; it is only read, so request threads may call this at once.
utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key,
                                                   const ProfilesMap* profiles);

// The key's value in every profile, at the index of the profile id; nullopt
// is "no list". profiles as above.
utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
    const std::string& key, const ProfilesMap* profiles);

}  // namespace policy
