#pragma once

// The action tables of the file-type transforms. They are this package's own:
// the policy engine ranks the same four action names in a table of its own,
// and neither reads the other's, so the two may change apart.
//
// The tables are complete before main starts and never change, so any thread
// may read them without a lock. Nothing may read them from a static
// initialiser of another file (their own may not have run yet).

#include <functional>
#include <map>
#include <string>

#include "utils/slice.h"

namespace transform {

// The package's lists of names are the shared ones.
using utils::Slice;

// Action name to strength rank; a lower rank is the stronger action. A name
// outside the table is not a common action.
using CommonActions = std::map<std::string, int, std::less<>>;

// Action name to the anti-virus action word.
using FtCommonActions = std::map<std::string, std::string, std::less<>>;

// Sandbox flag to the action names allowed with it.
using SandboxActions = std::map<bool, Slice>;

// "Block" 0, "InspectAndClean" 1, "Inspect" 2, "Bypass" 3.
extern const CommonActions commonActions;
// "Block" "block", "InspectAndClean" "scan", "Inspect" "scan", "Bypass" "pass".
extern const FtCommonActions ftCommonActions;
// A sandboxed file can only be inspected: true allows "InspectAndClean" and
// "Inspect"; false allows those and "Block", "Bypass".
extern const SandboxActions sandboxActions;

}  // namespace transform
