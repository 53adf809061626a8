#pragma once

// Shared by the stand-ins of this folder only; the tools never include it.

#include <functional>

struct gwd_env;

namespace tic {

// Whether name is listed in GW_STANDIN_FAIL.
bool ShouldFail(const char* name);

// Queues fn to run from env's loop.
void Post(gwd_env* env, std::function<void()> fn);

// The environment of a ready TIC connection of the process, or nullptr.
gwd_env* ReadyTicEnv();

// Drop what is bound to an environment that is being destroyed.
void ForgetTicConnections(gwd_env* env);
void ForgetRegistrations(gwd_env* env);

}  // namespace tic
