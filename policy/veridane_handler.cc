#include "policy/veridane_handler.h"

#include <algorithm>
#include <utility>

#include "config/config.h"
#include "policy/policy.h"
#include "policy/veridane_policy_data.h"
#include "utils/strings.h"

namespace policy {

utils::Result<std::string> VeridaneHandler::GetCollectorJson() const { return {DiagJsonData, {}}; }

utils::Result<std::optional<std::vector<std::string>>> VeridaneHandler::GetLocalSetAllProfilesValue(
    const std::string& key) const {
  return policy::GetLocalSetAllProfilesValue(key, LocalSetProfiles ? &*LocalSetProfiles : nullptr, paths_);
}

utils::Result<std::string> VeridaneHandler::GetLocalSetProfileValue(ProfileID id, const std::string& key) const {
  return policy::GetLocalSetProfileValue(id, key, LocalSetProfiles ? &*LocalSetProfiles : nullptr, paths_);
}

Mode VeridaneHandler::GetMode() const { return kModeVeridane; }

int64_t VeridaneHandler::GetNumOfProfiles() const { return 1; }

const std::string* VeridaneHandler::GetPolicyJSON() const { return &JsonData; }

utils::Result<std::string> VeridaneHandler::GetProfileName() const { return {ProfileName, {}}; }

const URLResolverMap* VeridaneHandler::GetURLResolverMap() const { return &URLsToPath; }

utils::Error VeridaneHandler::Load(const std::string& state_dir, const std::string& updates_dir) {
  utils::PrintLine("loading selvane policy...");
  config::GetLogger().Info("msg", "VeridaneHandler.Load Start");
  auto [keys, err] = InitKeysMap(paths_.Gw("/conf/VexalVeridaneModeMap"));
  URLsToPath = std::move(keys);
  if (err) return err;

  const bool reads_local_set =
      std::any_of(URLsToPath.begin(), URLsToPath.end(), [](const auto& kv) { return !kv.second.LocalSetPath.empty(); });
  if (reads_local_set) {
    // The local-set keys are extras of this mode: without the local set they
    // answer "null profiles map" and the profile itself still loads.
    auto built = CreateLocalSetProfiles(URLsToPath, state_dir, paths_, *tracker_);
    if (built.ok()) LocalSetProfiles = std::move(built.value);
  }

  auto data = GetVeridanePolicyData(state_dir, updates_dir, URLsToPath, paths_, version_inputs_);
  JsonData = std::move(data.value.json_data);
  ProfileFileName = std::move(data.value.profile_file_name);
  ProfileName = std::move(data.value.profile_name);
  DiagJsonData = std::move(data.value.diag_json_data);
  version_findings_ = std::move(data.value.versions);
  return data.error;
}

}  // namespace policy
