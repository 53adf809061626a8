#pragma once

// The gateway's event client, list library, event loop, upload-approval
// query and logging function, as the collector event library calls them.
// The gateway ships these in closed libraries; only the calls and what the
// library relies on from each are declared here.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// An attribute list. It holds addresses of records it does not own.
typedef struct lst lst;

// A new empty list, or NULL on failure. tag names the calling source file
// and line, for the platform's own diagnostics.
lst* __lst_create(const char* tag);

// Appends item (not copied: it must outlive every use of the list) at the end.
int __lst_insert_at_end(lst* list, void* item, const char* tag);

// Frees the list, not the records it points to.
void lst_destroy(lst* list);

// Hands an event of event_type with the list's attributes to the event
// client: non-zero when accepted for sending, 0 otherwise. The event leaves
// only once T_event_mainloop runs on the same thread.
int tp_events_cl_send_attrib_list(int event_type, lst* attributes);

// Runs the event loop on the calling thread until the pending send is done.
void T_event_mainloop(void);

// 1 approved, 0 not approved, -1 the check failed; other values are invalid.
int user_uploads_approval(void);

// Writes one line to the platform's log and returns. Callers pass fixed
// texts only, never outside input, since format is a printf format.
void error(int status, int errnum, const char* format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
