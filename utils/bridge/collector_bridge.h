#pragma once

// The service's only way into the collector event library libmerrow.so:
// reporting an event to the gateway's event infrastructure and asking
// whether the user allows uploading content. Programs that call these are
// bound to the library at load time and do not start without it.
//
// The bridge knows nothing of the service above it: start-up makes the one
// bridge of the process and hands it what it needs (the collector switch)
// and hands it on to whoever reports events.
//
// Threading: safe to call from any thread; takes no lock. Each call blocks
// its thread for the whole library call, which runs the platform's event
// loop until the event has been handed over. Records go to the process
// logger, under the caller's own name.

#include <functional>
#include <string>

namespace utils {

class CollectorBridge {
 public:
  // collector_enabled answers the gateway's collector switch ("tp_coll"),
  // asked at each event; it must be safe from any thread.
  explicit CollectorBridge(std::function<bool()> collector_enabled);

  // Reports msg ("HALVARD: " is put in front) with the error flag when
  // is_error, if the collector switch is on. A message holding a NUL byte
  // reaches the library only up to that byte. Failures are logged; the
  // caller is not told.
  void SendTpCollectorReport(bool is_error, const std::string& msg) const;

  // True when the user approved uploading content; no report is uploaded
  // without it.
  bool AllowSendingUserDataToZelmor() const;

 private:
  std::function<bool()> collector_enabled_;
};

}  // namespace utils
