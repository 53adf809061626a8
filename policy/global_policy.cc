#include "policy/global_policy.h"

namespace policy {

GlobalPolicyHandler NewGlobalPolicy() { return GlobalPolicyHandler(); }

// No set file is read yet, so a global policy holds no values.
utils::Error GlobalPolicyHandler::Load(const std::string& /*state_dir*/) { return {}; }

utils::Result<std::string> GlobalPolicyHandler::GetPolicyValue(const std::string& file_name,
                                                               const std::string& key) const {
  return {"", utils::Error("key " + key + " doesn't appears in map and no raw JSON for filename " + file_name)};
}

}  // namespace policy
