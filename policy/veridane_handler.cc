/*
 * Implements the veridane-mode handler. Load reads the key map, builds the local-set profiles only
 * when some key reads the local set, and then assembles the single profile through
 * GetVeridanePolicyData. The handler keeps the assembled strings and answers the getters straight
 * from them. The version findings travel in LoadedProfiles beside the handler and are returned
 * even when the load fails.
 */
#include "policy/veridane_handler.h"

#include <algorithm>
#include <utility>

#include "config/config.h"
#include "policy/policy.h"
#include "utils/strings.h"

namespace policy {

VeridaneHandler::VeridaneHandler(URLResolverMap keys, std::optional<ProfilesMap> local_set_profiles,
                                 VeridanePolicyData assembled, utils::ProductPaths paths)
    : profile_name_(std::move(assembled.profile_name)),
      keys_(std::move(keys)),
      json_data_(std::move(assembled.json_data)),
      profile_file_name_(std::move(assembled.profile_file_name)),
      diag_json_data_(std::move(assembled.diag_json_data)),
      local_set_profiles_(std::move(local_set_profiles)),
      paths_(std::move(paths)) {}

// This is empty when the diagnostics report could not be built during assembly; that failure does
// not fail the load.
utils::Result<std::string> VeridaneHandler::GetCollectorJson() const { return {diag_json_data_, {}}; }

utils::Result<std::optional<std::vector<std::string>>> VeridaneHandler::GetLocalSetAllProfilesValue(
    const std::string& key) const {
  return policy::GetLocalSetAllProfilesValue(key, local_set_profiles_ ? &*local_set_profiles_ : nullptr, paths_);
}

utils::Result<std::string> VeridaneHandler::GetLocalSetProfileValue(ProfileID id, const std::string& key) const {
  return policy::GetLocalSetProfileValue(id, key, local_set_profiles_ ? &*local_set_profiles_ : nullptr, paths_);
}

Mode VeridaneHandler::GetMode() const { return kModeVeridane; }

// Exactly one profile is assembled per load, so the count is fixed.
int64_t VeridaneHandler::GetNumOfProfiles() const { return 1; }

const std::string* VeridaneHandler::GetPolicyJSON() const { return &json_data_; }

utils::Result<std::string> VeridaneHandler::GetProfileName() const { return {profile_name_, {}}; }

// Unlike the traditional handler, this one exposes its key map.
const URLResolverMap* VeridaneHandler::GetURLResolverMap() const { return &keys_; }

utils::Result<LoadedProfiles> VeridaneHandler::Load(const std::string& state_dir, const std::string& updates_dir,
                                                    const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                                    const VersionInputs& versions) {
  utils::PrintLine("loading selvane policy...");
  config::GetLogger().Info("msg", "VeridaneHandler.Load Start");
  LoadedProfiles loaded;
  auto [keys, err] = InitKeysMap(paths.Gw("/conf/VexalVeridaneModeMap"));
  // The load fails here before any version check has run, so the versions in loaded are left
  // empty.
  if (err) return {std::move(loaded), std::move(err)};

  std::optional<ProfilesMap> local_set_profiles;
  // For example, a key map whose entries all have an empty LocalSetPath builds nothing, and
  // local_set_profiles stays empty.
  const bool reads_local_set =
      std::any_of(keys.begin(), keys.end(), [](const auto& kv) { return !kv.second.LocalSetPath.empty(); });
  if (reads_local_set) {
    // The local-set keys are extras of this mode: without the local set they
    // answer "null profiles map" and the profile itself still loads.
    auto built = CreateLocalSetProfiles(keys, state_dir, paths, tracker);
    // A failed build is dropped without logging, so its error reaches no caller.
    if (built.ok()) local_set_profiles = std::move(built.value);
  }

  auto [assembled, assembly_err] = GetVeridanePolicyData(state_dir, updates_dir, keys, paths, versions);
  // What the checks found stands whatever became of the rest of the load.
  loaded.versions = std::move(assembled.versions);
  // On failure the caller gets the versions but no handler.
  if (assembly_err) return {std::move(loaded), std::move(assembly_err)};
  loaded.handler = std::make_unique<const VeridaneHandler>(std::move(keys), std::move(local_set_profiles),
                                                           std::move(assembled), paths);
  return {std::move(loaded), {}};
}

}  // namespace policy
