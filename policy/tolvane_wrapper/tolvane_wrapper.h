#pragma once

// The set-file watcher: keeps the JSON copies of the gateway's set files
// current for the policy loads.
//
// Called only from policy loads, which never overlap.

#include <string>

#include "utils/result.h"

namespace tolvane_wrapper {

// Starts the watcher over dir (relative to $GWDIR) when it is not running,
// else adds the set files configured since it started. Policy loads ignore
// the answer: a load must not fail because the watcher could not start.
utils::Error Update(const std::string& dir);

}  // namespace tolvane_wrapper
