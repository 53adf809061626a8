// pellory: an operator's probe of the gateway's broadcast messaging. It joins
// TIC, registers for one message, optionally broadcasts it once, and prints
// what arrives until it is stopped. It always ends with status 0.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/tic/broadcast_msg.h"
#include "platform/tic/gwd_env.h"
#include "platform/tic/zmobj.h"
#include "platform/tic/zmprod_log.h"
#include "platform/tic/zmtic.h"
#include "platform/tolvane_converter/debug_trace.h"

namespace {

// Lives for the whole process: TIC and the messaging library keep pointers
// to it.
struct BroadcastClientContext {
  const char* my_name;
  const char* message;
  int send;
  zmtic_handle* tic_handle;
  msg_registration* registration_handle;
};

constexpr const char* kAcceptedMethods[] = {
    "local",     "zm_local",       "sslca",          "sslca_comp",          "asym_sslca", "asym_sslca_comp",
    "sslca_rc4", "sslca_rc4_comp", "asym_sslca_rc4", "asym_sslca_rc4_comp", "gxa1",       "ssl",
    nullptr};

// The blank before a line's end, here and in the prints below, is kept as
// written: scripts that read the output match it.
int Usage() {
  std::fputs(
      "Tool for sending and receiving broadcasts \n"
      "\n"
      "Usage: pellory [-d <topic>] [-s] myname message \n"
      "       -s: also send broadcast \n"
      "\n"
      "Example: pellory -s tester GX1_INSTALLED \n"
      "Example: pellory -s orvek REZ_INSTALLED \n",
      stderr);
  return 0;
}

// The program is usually read live through a pipe, so every print is flushed
// at once rather than at exit.
__attribute__((format(printf, 1, 2))) int Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
  return n;
}

// A library may hand over a null text; printf must not see one for %s.
const char* Text(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

extern "C" int pellory_msg_handler(void* /*arg*/, const char* my_name, const char* message, const char* source) {
  my_name = Text(my_name);
  message = Text(message);
  source = Text(source);
  Print("got message: my_name=%s src=%s msg=%s \n", my_name, source, message);
  error(0, 0, "%s: src=%s msg=%s", "pellory_msg_handler", source, message);
  return Print("%s", "hit ctrl-c to exit \n");
}

extern "C" __attribute__((visibility("default"))) void pellory_zmtic_cb(void* arg, int status) {
  auto* context = static_cast<BroadcastClientContext*>(arg);
  if (status != 0) {
    error(0, 0, "%s: zmtic_init failed. returned: %s", "pellory_zmtic_cb", zmtic_error_to_string(status));
    return;
  }
  context->registration_handle = msg_register(context->message, context->my_name, 0, pellory_msg_handler, context);
  if (context->registration_handle == nullptr) {
    error(0, 0, "%s: msg_register() failed", "pellory_zmtic_cb");
    return;
  }
  Print("registered to message: my_name=%s msg=%s \n...\n", context->my_name, context->message);
  if (context->send == 0) return;
  if (msg_send_broadcast(context->my_name, context->message, 0, 0) != 0) {
    error(0, 0, "%s: msg_send_broadcast() failed", "pellory_zmtic_cb");
    return;
  }
  Print("sent broadcast message: my_name=%s msg=%s \n...\n", context->my_name, context->message);
}

int main(int argc, char** argv, char** envp) {
  if (ZMPROD_init_error_logging("zmshared", envp, "pellory", 0) < 0) {
    Print("%s", "pellory: Failed to initialize debug messages. Exiting ...\n");
    return 0;
  }
  int next = 1;
  if (argc > 2 && std::strcmp(argv[1], "-d") == 0) {
    dodebugprt = 1;
    TdAddTopic(argv[2], 5);
    next = 3;
  }
  if (next >= argc) return Usage();
  int send = 0;
  if (std::strcmp(argv[next], "-s") == 0) {
    send = 1;
    ++next;
    if (next >= argc) return Usage();
  }
  if (next + 1 >= argc) return Usage();

  gwd_env* env = gwd_env_init();
  static BroadcastClientContext context{};
  context.my_name = argv[next];
  context.message = argv[next + 1];
  context.send = send;
  int tic_result = 0;
  zmtic_handle* handle =
      zmtic_init(env, kAcceptedMethods, &tic_result, ZMTIC_TAG_APP_NAME, "pellory_client", ZMTIC_TAG_READY_CB,
                 &pellory_zmtic_cb, ZMTIC_TAG_CB_ARG, static_cast<void*>(&context), ZMTIC_TAG_GET_TICGROUPS,
                 &zmobj_get_ticgroups, ZMTIC_TAG_IS_NAME_IN_GROUP, &zmobj_is_name_in_group, ZMTIC_TAG_END);
  if (handle != nullptr) {
    context.tic_handle = handle;
    T_event_mainloop_e(env);
  } else {
    error(0, 0, "Failed to initialize TIC");
  }
  if (env != nullptr) gwd_env_destroy(env);
  return 0;
}
