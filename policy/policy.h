#pragma once

// The policy engine's entry: loading a complete policy for a mode, the key
// map files, and the package's fixed values.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "policy/mode.h"
#include "policy/profiles_handler.h"
#include "policy/versions.h"
#include "utils/paths.h"
#include "utils/result.h"

namespace tolvane_wrapper {
class Tracker;
}  // namespace tolvane_wrapper

namespace policy {

// Action name to strength rank; a lower rank is a stronger action.
using CommonActions = std::map<std::string, int32_t, std::less<>>;

// "Block" 0, "InspectAndClean" 1, "Inspect" 2, "Bypass" 3. Constant; read
// it only after static initialisation.
extern const CommonActions commonActions;

// $GWDIR + "/rez/tp_veridane_policy/", the updates directory used when none
// is named.
std::string veridanePolicyDir(const utils::ProductPaths& paths);

// What a load found: the policy, and what the version checks found for the
// configuration's reload fields.
struct LoadOutcome {
  std::shared_ptr<const Manager> manager;  // null when the load failed
  VersionOutcome versions;                 // kept also when the load failed
};

// The error of a load that ran out of memory.
inline constexpr char kLoadOutOfMemory[] = "not enough memory to load the policy";

// Builds a whole Manager for mode: the mode's handler loaded from state_dir
// and updates_dir, then the global policy, reading the product tree at
// paths and its set files through tracker. versions are what a VERIDANE
// load's version checks compare. Any error fails the load and no Manager is
// answered; running out of memory anywhere in the load is such an error
// (kLoadOutOfMemory). Loads must not overlap (they share the tracker, and a
// VERIDANE load joins the settings-defaults read that the one before left
// behind); the caller serialises them.
utils::Result<LoadOutcome> Load(Mode mode, const std::string& state_dir, const std::string& updates_dir,
                                const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                const VersionInputs& versions);

// The loaded handler of mode, through the mode's own loading function; versions
// are what a VERIDANE load's version checks compare (the other modes check
// none). For a mode other than 1-3 it writes "type undefined" on standard
// error and answers the illegal-mode error.
utils::Result<LoadedProfiles> LoadProfiles(Mode mode, const std::string& state_dir, const std::string& updates_dir,
                                           const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                           const VersionInputs& versions);

// Reads a key map file. Member names inside an entry match regardless of
// case, unknown members are ignored, and a repeated key keeps its last entry.
// Errors: the open error; "invalid default value for key: " + key when an
// entry's default is not a JSON text or object (no map then); the decoding
// error, beside what did decode. Callers must not use the map after any
// error.
utils::Result<URLResolverMap> InitKeysMap(const std::string& path);

}  // namespace policy
