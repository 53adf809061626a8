#pragma once

// Stand-in for the gateway's object library, as far as TIC uses it to place a
// client in its groups. Every client name belongs to the one group
// "local_clients".

extern "C" {

// The groups of a client name: a list ended by nullptr, owned by the library.
const char* const* zmobj_get_ticgroups(const char* name);
// 1 when name belongs to group, else 0.
int zmobj_is_name_in_group(const char* name, const char* group);

}  // extern "C"
