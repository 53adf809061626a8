#pragma once

// Stand-in for the gateway's debug-trace facility, shared by tolvane and
// pellory. Only the calls the tools make exist here.
//
// Behaviour of this stand-in:
// - Trace lines go to the file named by TdSetCyclicLogFiles once TdInit has
//   opened it (appending), else to standard error. A file that cannot be
//   opened drops the lines: tracing never makes a program fail.
// - The cyclic limits are recorded in the line TdInit writes
//   ("TdInit app=<name> file=<path> limit=<bytes> files=<n>"); this stand-in
//   keeps a single file and never rotates.
// - TdAddTopic writes "TdAddTopic topic=<topic> level=<level>".
// - TdTrace writes "[<topic>] <text>" only while dodebugprt is 1 and the
//   topic was added at a level at least as high as the line's.
// Not thread-safe: both tools are single-threaded.

extern "C" {

// Debug printing on when 1.
extern int dodebugprt;

void SetApplicationName(const char* name);
void TdSetCyclicLogFiles(const char* path, long size_limit, int files);
void TdRemoveAllTopics(void);
// envp: the process environment (read by the real facility for its own
// switches; this stand-in has none).
void TdInit(char** envp);
void TdAddTopic(const char* topic, int level);
// One trace line of a topic at a level.
void TdTrace(const char* topic, int level, const char* text);

}  // extern "C"
