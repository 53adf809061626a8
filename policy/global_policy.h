#pragma once

// The global policy: values of the gateway set files that the configuration
// lists, resolved once at load and read by /global_policy/.

#include <string>

#include "utils/result.h"

namespace policy {

class GlobalPolicyHandler {
 public:
  // Loads the configured set files; called only by policy::Load.
  utils::Error Load(const std::string& state_dir);
  // The value of key in the named file's policy. Safe from any thread.
  utils::Result<std::string> GetPolicyValue(const std::string& file_name, const std::string& key) const;
};

// A handler with its two tables new and empty.
GlobalPolicyHandler NewGlobalPolicy();

}  // namespace policy
