#pragma once

// The service's only way into the collector event library libmerrow.so:
// reporting an event to the gateway's event infrastructure and asking
// whether the user allows uploading content. Programs that call these are
// bound to the library at load time and do not start without it.
//
// Threading: safe to call from any thread; takes no lock. Each call blocks
// its thread for the whole library call, which runs the platform's event
// loop until the event has been handed over.

#include <string>

namespace utils {

// Reports msg ("HALVARD: " is put in front) with the error flag when
// is_error, if the gateway's collector switch is on. A message holding a
// NUL byte reaches the library only up to that byte. Failures are logged;
// the caller is not told.
void SendTpCollectorReport(bool is_error, const std::string& msg);

// True when the user approved uploading content; no report is uploaded
// without it.
bool AllowSendingUserDataToZelmor();

}  // namespace utils
