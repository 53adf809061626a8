/*
 * Defines the three constant action tables, which Validate and ResolveAction read through find()
 * and at().
 */
#include "transform/actions.h"

namespace transform {

const CommonActions commonActions = {
    {"Block", 0},
    {"InspectAndClean", 1},
    {"Inspect", 2},
    {"Bypass", 3},
};

const FtCommonActions ftCommonActions = {
    {"Block", "block"},
    {"InspectAndClean", "scan"},
    {"Inspect", "scan"},
    {"Bypass", "pass"},
};

// Both flag values are keys, so at() on either one finds a list.
const SandboxActions sandboxActions = {
    {true, {"InspectAndClean", "Inspect"}},
    {false, {"Block", "Bypass", "InspectAndClean", "Inspect"}},
};

}  // namespace transform
