/*
 * Keeps each environment's events in a first-in, first-out queue that Post fills and
 * T_event_mainloop_e drains on the calling thread, one handler at a time; events posted by a
 * handler run later in the same loop. ShouldFail reads GW_STANDIN_FAIL again on every call.
 * Destroying an environment drops the registrations and connections bound to it before freeing it.
 */
#include "platform/tic/gwd_env.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "platform/tic/standin_internal.h"

struct gwd_env {
  std::deque<std::function<void()>> events;
};

namespace tic {

// Items must match whole and exactly: with GW_STANDIN_FAIL="a,zmtic_init" the name "zmtic_init"
// fails on purpose but "zmtic" does not, and blanks are not trimmed, so " zmtic_init" would not
// match.
bool ShouldFail(const char* name) {
  const char* list = std::getenv("GW_STANDIN_FAIL");
  if (list == nullptr || name == nullptr) return false;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == name) return true;
  }
  return false;
}

void Post(gwd_env* env, std::function<void()> fn) { env->events.push_back(std::move(fn)); }

}  // namespace tic

extern "C" {

gwd_env* gwd_env_init(void) {
  if (tic::ShouldFail("gwd_env_init")) return nullptr;
  return new gwd_env;
}

void gwd_env_destroy(gwd_env* env) {
  if (env == nullptr) return;
  tic::ForgetRegistrations(env);
  tic::ForgetTicConnections(env);
  delete env;
}

int T_event_mainloop_e(gwd_env* env) {
  if (env == nullptr) return -1;
  const char* mode = std::getenv("GW_STANDIN_LOOP");
  const bool end_when_idle = mode != nullptr && std::strcmp(mode, "idle") == 0;
  for (;;) {
    if (!env->events.empty()) {
      // The event is moved out and popped before it runs, so a handler that posts more events
      // changes a queue that no longer holds it.
      std::function<void()> next = std::move(env->events.front());
      env->events.pop_front();
      next();
      continue;
    }
    if (end_when_idle) return 0;
    // Nothing outside the process can post here; wait for the signal that
    // stops the program.
    pause();
  }
}

}  // extern "C"
