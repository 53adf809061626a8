#pragma once

// The loaded policy: the mode's profiles handler and the global policy.
//
// A Manager is built whole by policy::Load and published as a
// shared_ptr<const Manager>; its handler is held as const too, so nothing
// can change a published policy, and any number of request threads may read
// it at once without a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/defs/key_map.h"
#include "policy/global_policy.h"
#include "policy/mode.h"
#include "policy/versions.h"
#include "utils/result.h"

namespace policy {

using ProfileID = int32_t;

// The mode handlers: the reads of a loaded policy. A handler is built whole
// by its mode's loading function (or a test's factory) and then only read,
// from any thread; nothing on this interface changes it.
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
};

// What loading a mode's handler gives: the handler, null when the load
// failed, and beside it what the load's version checks found (only a
// VERIDANE load checks versions), kept also when the load failed.
struct LoadedProfiles {
  std::unique_ptr<const ProfilesHandler> handler;
  VersionOutcome versions;
};

struct Manager {
  GlobalPolicyHandler GlobalPolicy;
  std::unique_ptr<const ProfilesHandler> Profile;
};

}  // namespace policy
