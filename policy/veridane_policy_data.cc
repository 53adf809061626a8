#include "policy/veridane_policy_data.h"

namespace policy {

// Until the assembly exists a VERIDANE load must fail rather than publish a
// profile without policy JSON.
utils::Result<VeridanePolicyData> GetVeridanePolicyData(const std::string& /*state_dir*/,
                                                        const std::string& /*updates_dir*/,
                                                        const URLResolverMap& /*key_map*/) {
  return {{}, utils::Error("veridane policy assembly is not available")};
}

}  // namespace policy
