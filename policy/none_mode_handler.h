#pragma once

// Mode NONE: threat prevention is off, so only the key map's defaults answer
// and every profile operation is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/profiles_handler.h"
#include "utils/paths.h"

namespace policy {

class NoneModeHandler final : public ProfilesHandler {
 public:
  // Reads $GWDIR/conf/VexalNoneModeMap under paths; the key map's error
  // fails the load and no handler is answered.
  static utils::Result<std::unique_ptr<const NoneModeHandler>> Load(const utils::ProductPaths& paths);

  // A loaded handler whose key map is keys.
  explicit NoneModeHandler(URLResolverMap keys);

  utils::Result<std::string> GetCollectorJson() const override;
  utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
      const std::string& key) const override;
  utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key) const override;
  Mode GetMode() const override;
  int64_t GetNumOfProfiles() const override;
  const std::string* GetPolicyJSON() const override;
  utils::Result<std::string> GetProfileName() const override;
  const URLResolverMap* GetURLResolverMap() const override;

 private:
  const URLResolverMap keys_;
};

}  // namespace policy
