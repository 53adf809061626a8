#pragma once

// The traditional policy's profiles, taken from the JSON copy of the
// gateway's local set file: one table of values per profile, built once at
// load and then only read.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/profiles_handler.h"
#include "utils/json_raw.h"
#include "utils/paths.h"
#include "utils/result.h"

namespace tolvane_wrapper {
class Tracker;
}  // namespace tolvane_wrapper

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

// One profile of the local set as written there.
struct RawProfile {
  JSONData data;     // the profile's array of attribute objects
  std::string name;  // its member name
};

// The working table of one build. A later profile with the same id replaces
// an earlier one.
using RawProfilesMap = std::map<ProfileID, RawProfile>;

// Builds the profiles of <state_dir>/local.set, with an entry for every key
// of key_map. Errors, and no table: $GWDIR/rez/traditional_files cannot be
// made, or the local set cannot be read (also "File local.set is not
// tracked" while the traditional policy is switched off). A local set without
// profiles gives an empty table. The local set is read through tracker.
utils::Result<std::optional<ProfilesMap>> CreateLocalSetProfiles(const URLResolverMap& key_map,
                                                                 const std::string& state_dir,
                                                                 const utils::ProductPaths& paths,
                                                                 tolvane_wrapper::Tracker& tracker);

// Stores the profiles of one element of the malware_profiles list in raw.
// The id is the last profile_id among a profile's attributes, -1 without
// one; one that is not a signed 32-bit decimal integer is logged and gives 0.
void SaveProfileInRawProfilesMap(RawProfilesMap& raw, std::string_view element);

// The entry of one key in one profile, from what its local-set path found
// (kind) and the text found (value.Value).
ProfileEntry HandlePolicyLookupResult(utils::ValueKind kind, const defs::PathMappingEntry& entry, ProfileEntry value);

// A text default as it is, an object default as its JSON encoding (members
// sorted, <, > and & escaped), any other default as the empty text.
std::string GetDefaultString(const nlohmann::json& def);

// The key's value in profile id: through the key's transform when it names
// one, else marked "default: " when the key's path found nothing. profiles is
// null when the handler holds no table. Only reads: request threads may call
// this at once. A transform runs on the product tree at paths.
utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key, const ProfilesMap* profiles,
                                                   const utils::ProductPaths& paths);

// The key's value in every profile, at the index of the profile id; nullopt
// is "no list". A profile whose id has no index in the list (negative, or
// not below the number of profiles) is left out, and an index that no
// profile fills stays empty. profiles as above.
utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(const std::string& key,
                                                                                   const ProfilesMap* profiles,
                                                                                   const utils::ProductPaths& paths);

}  // namespace policy
