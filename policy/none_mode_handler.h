#pragma once

// Mode NONE: threat prevention is off, so only the key map's defaults answer
// and every profile operation is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/profiles_handler.h"
#include "utils/paths.h"

namespace policy {

class NoneModeHandler : public ProfilesHandler {
 public:
  // Reads its key map (and the rest of its files) under paths.
  explicit NoneModeHandler(utils::ProductPaths paths) : paths_(std::move(paths)) {}

  utils::Result<std::string> GetCollectorJson() const override;
  utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
      const std::string& key) const override;
  utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key) const override;
  Mode GetMode() const override;
  int64_t GetNumOfProfiles() const override;
  const std::string* GetPolicyJSON() const override;
  utils::Result<std::string> GetProfileName() const override;
  const URLResolverMap* GetURLResolverMap() const override;
  // Reads $GWDIR/conf/VexalNoneModeMap; takes no notice of its arguments.
  utils::Error Load(const std::string& state_dir, const std::string& updates_dir) override;

  // Filled by Load; open so that tests can build a loaded handler.
  URLResolverMap URLsToPath;

 private:
  utils::ProductPaths paths_;
};

}  // namespace policy
