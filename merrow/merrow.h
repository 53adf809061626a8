#pragma once

// The collector event library's interface: the two C functions the service
// finds by name in libmerrow.so. The library keeps no state and takes no
// lock; both functions may be called from any thread.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Hands one collector event to the gateway's event client: a flag
// attribute with value 1 when flag is not 0, then the message as text
// attribute when message is not NULL. On acceptance runs the platform's
// event loop on the calling thread until it ends, then answers 1; answers 0
// when the event could not be handed over. message is only read during the
// call; the caller keeps ownership.
__attribute__((visibility("default"))) int32_t send_tp_collector(int32_t flag, const char* message);

// 1 when the user approved uploading content, 0 in every other case
// (not approved, the check failed, or an answer the library does not know).
__attribute__((visibility("default"))) int32_t vexal_report_user_allow_upload_content_enabled(void);

#ifdef __cplusplus
}
#endif
