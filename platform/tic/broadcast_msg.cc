/*
 * Keeps message registrations in one process-wide list and delivers broadcasts to them.
 * msg_register ties a message name, receiver name, handler and argument to the environment
 * tic::ReadyTicEnv returns, and hands back a pointer the list owns. msg_send_broadcast posts one
 * handler call per matching registration onto that registration's environment. ForgetRegistrations
 * drops an environment's entries.
 */
#include "platform/tic/broadcast_msg.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/tic/standin_internal.h"

struct msg_registration {
  gwd_env* env = nullptr;
  std::string message;
  std::string my_name;
  msg_handler_fn handler = nullptr;
  void* arg = nullptr;
};

namespace {

std::vector<std::unique_ptr<msg_registration>>& Registrations() {
  static std::vector<std::unique_ptr<msg_registration>> registrations;
  return registrations;
}

bool Empty(const char* s) { return s == nullptr || *s == '\0'; }

}  // namespace

namespace tic {

// Erasing frees each matching registration, so every pointer msg_register returned for env is
// invalid afterwards.
void ForgetRegistrations(gwd_env* env) {
  std::erase_if(Registrations(), [env](const auto& r) { return r->env == env; });
}

}  // namespace tic

extern "C" {

msg_registration* msg_register(const char* message, const char* my_name, int /*flags*/, msg_handler_fn handler,
                               void* arg) {
  gwd_env* env = tic::ReadyTicEnv();
  if (env == nullptr || Empty(message) || Empty(my_name) || handler == nullptr || tic::ShouldFail("msg_register")) {
    return nullptr;
  }
  auto r = std::make_unique<msg_registration>();
  r->env = env;
  r->message = message;
  r->my_name = my_name;
  r->handler = handler;
  r->arg = arg;
  Registrations().push_back(std::move(r));
  // The object lives behind a unique_ptr, so its address survives the vector growing.
  return Registrations().back().get();
}

int msg_send_broadcast(const char* my_name, const char* message, int /*flags*/, int /*timeout*/) {
  if (Empty(my_name) || Empty(message) || tic::ShouldFail("msg_send_broadcast")) return -1;
  const std::string source = my_name;
  for (const auto& r : Registrations()) {
    // Matching is by message text alone, the sender included: "pellory -s tester X" registers X,
    // then broadcasts X and receives it itself.
    if (r->message != message) continue;
    // Copies, not the registration: it may end before the event runs.
    tic::Post(r->env, [handler = r->handler, arg = r->arg, name = r->my_name, msg = r->message, source] {
      handler(arg, name.c_str(), msg.c_str(), source.c_str());
    });
  }
  return 0;
}

}  // extern "C"
