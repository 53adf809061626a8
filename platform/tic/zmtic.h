#pragma once

// Stand-in for the gateway's trusted internal communication (TIC) library.
// This stand-in speaks only the in-process "local" method: a list of accepted
// methods without "local" is refused.
//
// zmtic_init(env, methods, &result, tag, value, ..., ZMTIC_TAG_END) answers a
// handle at once, or nullptr when it refuses (null environment, no accepted
// "local" method, no ready callback, an unknown tag, or "zmtic_init" listed
// in GW_STANDIN_FAIL; see gwd_env.h). It then posts the ready callback to the
// environment, which calls it with the callback argument and a status:
// ZMTIC_E_AUTH when "zmtic_ready" is listed in GW_STANDIN_FAIL,
// ZMTIC_E_GROUP when group callbacks were given and the application name is
// not in its first group, else 0. From a 0 status on, the connection is ready
// and the messaging library (broadcast_msg.h) accepts registrations.
// Handles live until their environment is destroyed.

extern "C" {

struct gwd_env;
struct zmtic_handle;

enum {
  ZMTIC_TAG_GET_TICGROUPS = 73,     // const char* const* (*)(const char* name)
  ZMTIC_TAG_IS_NAME_IN_GROUP = 74,  // int (*)(const char* name, const char* group)
  ZMTIC_TAG_READY_CB = 78,          // zmtic_ready_cb
  ZMTIC_TAG_CB_ARG = 79,            // void*
  ZMTIC_TAG_APP_NAME = 91,          // const char*
  ZMTIC_TAG_END = 999,
};

enum {
  ZMTIC_OK = 0,
  ZMTIC_E_ARGS = 1,
  ZMTIC_E_AUTH = 2,
  ZMTIC_E_GROUP = 3,
};

typedef void (*zmtic_ready_cb)(void* arg, int status);
typedef const char* const* (*zmtic_get_ticgroups_fn)(const char* name);
typedef int (*zmtic_is_name_in_group_fn)(const char* name, const char* group);

// methods: accepted authentication method names, ended by nullptr. *result
// (when result is not null) receives ZMTIC_OK or the reason for a refusal.
zmtic_handle* zmtic_init(gwd_env* env, const char* const* methods, int* result, ...);
// The text of a TIC status; never null.
const char* zmtic_error_to_string(int status);

}  // extern "C"
