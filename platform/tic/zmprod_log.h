#pragma once

// Stand-in for the gateway's logging library. Log lines go to standard error
// as "<application>: <text>" ("<application>: <text>: <errno text>" with a
// non-zero error number), standard output being flushed first so that the
// two streams keep their order when they share a pipe.

extern "C" {

// Sets up logging for the process. envp: the process environment. Answers 0,
// or -1 when "ZMPROD_init_error_logging" is listed in GW_STANDIN_FAIL (see
// gwd_env.h).
int ZMPROD_init_error_logging(const char* component, char** envp, const char* application, int flags);

// Writes one log line from a printf format. The gateway's callers pass status
// 0; this stand-in does not act on another status.
void error(int status, int errnum, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // extern "C"
