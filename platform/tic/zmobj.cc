/*
 * Puts every client name in the one fixed group "local_clients"; membership is checked against
 * that first entry only, whatever the name.
 */
#include "platform/tic/zmobj.h"

#include <cstring>

namespace {
constexpr const char* kGroups[] = {"local_clients", nullptr};
}  // namespace

extern "C" {

const char* const* zmobj_get_ticgroups(const char* /*name*/) { return kGroups; }

int zmobj_is_name_in_group(const char* name, const char* group) {
  return name != nullptr && group != nullptr && std::strcmp(group, kGroups[0]) == 0 ? 1 : 0;
}

}  // extern "C"
