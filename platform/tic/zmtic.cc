/*
 * Keeps every accepted connection in a process-wide list that owns its handle, so the pointer
 * returned and captured by the posted ready event stays valid until its environment is destroyed.
 * zmtic_init reads the tagged arguments, then either refuses or stores the handle and posts one
 * event. That event computes the ready status, marks the handle ready on success and calls the
 * ready callback. ReadyTicEnv answers the environment of the first ready handle; this is how
 * messaging learns that registrations may go ahead.
 */
#include "platform/tic/zmtic.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/tic/standin_internal.h"

struct zmtic_handle {
  gwd_env* env = nullptr;
  std::string app_name;
  zmtic_ready_cb ready = nullptr;
  void* arg = nullptr;
  zmtic_get_ticgroups_fn get_groups = nullptr;
  zmtic_is_name_in_group_fn is_in_group = nullptr;
  // Set only by the posted ready event, and only for ZMTIC_OK; ReadyTicEnv checks nothing else.
  bool ready_ok = false;
};

namespace {

std::vector<std::unique_ptr<zmtic_handle>>& Connections() {
  static std::vector<std::unique_ptr<zmtic_handle>> connections;
  return connections;
}

bool AcceptsLocal(const char* const* methods) {
  for (; methods != nullptr && *methods != nullptr; ++methods) {
    if (std::strcmp(*methods, "local") == 0) return true;
  }
  return false;
}

int ReadyStatus(const zmtic_handle& h) {
  if (tic::ShouldFail("zmtic_ready")) return ZMTIC_E_AUTH;
  // Without both group callbacks the group check is skipped.
  if (h.get_groups != nullptr && h.is_in_group != nullptr) {
    const char* const* groups = h.get_groups(h.app_name.c_str());
    if (groups == nullptr || groups[0] == nullptr || h.is_in_group(h.app_name.c_str(), groups[0]) != 1) {
      return ZMTIC_E_GROUP;
    }
  }
  return ZMTIC_OK;
}

}  // namespace

namespace tic {

gwd_env* ReadyTicEnv() {
  for (const auto& h : Connections()) {
    if (h->ready_ok) return h->env;
  }
  return nullptr;
}

void ForgetTicConnections(gwd_env* env) {
  std::erase_if(Connections(), [env](const auto& h) { return h->env == env; });
}

}  // namespace tic

extern "C" {

zmtic_handle* zmtic_init(gwd_env* env, const char* const* methods, int* result, ...) {
  auto h = std::make_unique<zmtic_handle>();
  h->env = env;
  bool known_tags = true;
  va_list ap;
  va_start(ap, result);
  // Reading stops at ZMTIC_TAG_END or at the first unknown tag; after an unknown tag the handle is
  // refused, even though earlier values were stored.
  for (int tag = va_arg(ap, int); tag != ZMTIC_TAG_END && known_tags; tag = va_arg(ap, int)) {
    switch (tag) {
      case ZMTIC_TAG_APP_NAME: {
        const char* name = va_arg(ap, const char*);
        h->app_name = name != nullptr ? name : "";
        break;
      }
      case ZMTIC_TAG_READY_CB:
        h->ready = va_arg(ap, zmtic_ready_cb);
        break;
      case ZMTIC_TAG_CB_ARG:
        h->arg = va_arg(ap, void*);
        break;
      case ZMTIC_TAG_GET_TICGROUPS:
        h->get_groups = va_arg(ap, zmtic_get_ticgroups_fn);
        break;
      case ZMTIC_TAG_IS_NAME_IN_GROUP:
        h->is_in_group = va_arg(ap, zmtic_is_name_in_group_fn);
        break;
      default:
        // The value's type is unknown, so the rest of the list cannot be read.
        known_tags = false;
        break;
    }
  }
  va_end(ap);

  // Every refusal, a forced one included, reports ZMTIC_E_ARGS, and the unique_ptr frees the
  // refused handle on return.
  const bool refuse =
      !known_tags || env == nullptr || h->ready == nullptr || !AcceptsLocal(methods) || tic::ShouldFail("zmtic_init");
  if (result != nullptr) *result = refuse ? ZMTIC_E_ARGS : ZMTIC_OK;
  if (refuse) return nullptr;

  zmtic_handle* handle = h.get();
  Connections().push_back(std::move(h));
  tic::Post(env, [handle] {
    const int status = ReadyStatus(*handle);
    handle->ready_ok = status == ZMTIC_OK;
    handle->ready(handle->arg, status);
  });
  return handle;
}

const char* zmtic_error_to_string(int status) {
  switch (status) {
    case ZMTIC_OK:
      return "success";
    case ZMTIC_E_ARGS:
      return "invalid arguments";
    case ZMTIC_E_AUTH:
      return "authentication failed";
    case ZMTIC_E_GROUP:
      return "client is not in a TIC group";
    default:
      return "unknown TIC error";
  }
}

}  // extern "C"
