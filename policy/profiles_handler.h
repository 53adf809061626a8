#pragma once

// The loaded policy: the mode's profiles handler and the global policy.
//
// A Manager is built whole by policy::Load and never changed afterwards, so
// any number of request threads may read it at once without a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/defs/key_map.h"
#include "policy/global_policy.h"
#include "policy/mode.h"
#include "utils/result.h"

namespace policy {

using ProfileID = int32_t;

// The mode handlers. The read operations are const: a handler passes once
// through Load and is then only read, from any thread.
class ProfilesHandler {
 public:
  virtual ~ProfilesHandler() = default;

  virtual utils::Result<std::string> GetCollectorJson() const = 0;
  // The key's value in every local-set profile, at the index of the profile
  // id; nullopt is "no list".
  virtual utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
      const std::string& key) const = 0;
  virtual utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key) const = 0;
  virtual Mode GetMode() const = 0;
  virtual int64_t GetNumOfProfiles() const = 0;
  // The policy JSON; nullptr when the mode has none. Points into the handler.
  virtual const std::string* GetPolicyJSON() const = 0;
  virtual utils::Result<std::string> GetProfileName() const = 0;
  // The key map; nullptr when the mode answers none. Points into the handler.
  virtual const URLResolverMap* GetURLResolverMap() const = 0;
  // The key map that names the transform each key's answer runs through;
  // nullptr when not known. Differs from GetURLResolverMap only where a mode
  // answers no key map yet its profiles still run the map's transforms.
  virtual const URLResolverMap* GetTransformKeyMap() const { return GetURLResolverMap(); }
  virtual utils::Error Load(const std::string& state_dir, const std::string& updates_dir) = 0;
};

struct Manager {
  GlobalPolicyHandler GlobalPolicy;
  std::unique_ptr<ProfilesHandler> Profile;
};

}  // namespace policy
