#pragma once

// Mode VERIDANE: one profile assembled at load, plus the local-set profiles
// when a key of the key map reads the local set.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/local_set_profiles.h"
#include "policy/profiles_handler.h"
#include "policy/versions.h"
#include "utils/paths.h"

namespace tolvane_wrapper {
class Tracker;
}  // namespace tolvane_wrapper

namespace policy {

class VeridaneHandler : public ProfilesHandler {
 public:
  // Reads its key map (and the rest of its files) under paths, and the
  // local set through tracker, which only Load uses; versions are what
  // Load's version checks compare.
  VeridaneHandler(utils::ProductPaths paths, tolvane_wrapper::Tracker& tracker, VersionInputs versions = {})
      : paths_(std::move(paths)), tracker_(&tracker), version_inputs_(std::move(versions)) {}

  // What Load's version checks found, kept also when Load fails: the load's
  // caller reports them whatever became of the policy.
  const VersionOutcome& VersionFindings() const { return version_findings_; }

  utils::Result<std::string> GetCollectorJson() const override;
  utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
      const std::string& key) const override;
  utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key) const override;
  Mode GetMode() const override;
  int64_t GetNumOfProfiles() const override;
  const std::string* GetPolicyJSON() const override;
  utils::Result<std::string> GetProfileName() const override;
  const URLResolverMap* GetURLResolverMap() const override;
  utils::Error Load(const std::string& state_dir, const std::string& updates_dir) override;

  // Filled by Load; open so that tests can build a loaded handler.
  std::string ProfileName;
  URLResolverMap URLsToPath;
  std::string JsonData;
  std::string ProfileFileName;
  std::string DiagJsonData;
  std::optional<ProfilesMap> LocalSetProfiles;  // none when not built or the build failed

 private:
  utils::ProductPaths paths_;
  tolvane_wrapper::Tracker* tracker_;
  VersionInputs version_inputs_;
  VersionOutcome version_findings_;
};

}  // namespace policy
