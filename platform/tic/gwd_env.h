#pragma once

// Stand-in for the gateway's event environment: a queue of events run one at
// a time on the thread that runs the loop. The TIC and messaging stand-ins
// post their callbacks here.
//
// Switches read from the process environment (for tests and demos):
// - GW_STANDIN_LOOP=idle: T_event_mainloop_e returns once no event is
//   pending. Unset, the loop waits for events for ever, as the gateway's does
//   (the process is stopped by a signal).
// - GW_STANDIN_FAIL: a comma-separated list of stand-in function names that
//   fail on purpose. gwd_env_init in it answers no environment. The other
//   stand-ins of this folder honour it too; their headers say how.
// Not thread-safe: one thread makes, runs and destroys an environment.

extern "C" {

struct gwd_env;

// A new environment, or nullptr when none can be made.
gwd_env* gwd_env_init(void);
// Ends the environment together with the TIC connections and message
// registrations bound to it. nullptr is ignored.
void gwd_env_destroy(gwd_env* env);
// Runs the environment's events on the calling thread until the loop ends.
// Answers 0, or -1 for a null environment.
int T_event_mainloop_e(gwd_env* env);

}  // extern "C"
