#pragma once

// The loopback client: parts of the service read policy values through the
// service's own HTTP interface (the transforms' file-type actions, the daily
// collector task), exactly as an outside client would see them.
//
// Every call is one GET of "http://<IPAddress>:<Port>/<section>/<item>",
// section and item inserted unescaped, redirects followed and no time limit:
// the answer may come from a slow policy request of the same process. Calls
// are independent and may run in several threads at once; they take no lock
// on their connections and hold none while they wait.
//
// Connections stay open between calls (HTTP/1.1 keep-alive): a call takes an
// idle one when there is one, and hands it back once the whole answer was
// read and the service left it open. A kept connection that the service has
// closed meanwhile fails before any byte of the answer arrives; only such a
// request is sent again, once, on a new connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// Idle connections kept at most, whatever the number of calling threads;
// a connection handed back beyond them is closed. As many as the service
// runs handlers that call it back at once (its server's callers' pool,
// halvard/THREADS.md), so
// that under load every connection handed back finds a slot instead of
// being closed and made again.
inline constexpr size_t kLoopbackIdleConnections = 16;

// The service's own address, as the configuration file names it. Start-up
// installs it once, before anything calls the service; until then requests
// fail as unanswered. Safe from any thread; calls read the address without
// a lock, and an address replaced stays allocated (one per install).
void SetLoopbackAddress(std::string ip_address, int32_t port);

// The answer's JSON value, without the white space around it.
// - No answer (refused, reset, redirect loop): no value and the error, logged
//   at warn "request failed".
// - Status outside 200-299: no value and no error, nothing logged.
// - A 2xx body that cannot be read whole: no value and the error, logged at
//   warn "got invalid response".
// - A 2xx body that is not exactly one JSON value (an empty body, a
//   "default:" marker): no value and no error, logged at warn
//   "Error Unmarshalling".
// Records carry caller=GetVexalItem and request=<the address>.
Result<std::optional<std::string>> GetVexalItem(std::string_view section, std::string_view item);

// The calls this thread made that the service did not answer, or answered
// with a server error or a body cut short, since the thread began. No lock.
// The server reads it around a handler: a request whose call back went
// unanswered while the service stops is answered 503 instead of with what
// its transform made of the failure (halvard/THREADS.md).
uint64_t UnansweredCallsOfThisThread();

// GetVexalItem read as a JSON boolean. A request that failed (no answer,
// unreadable body) answers false and no error; no value or a value that is
// not a boolean answers false and the decoder's error; null answers false.
Result<bool> GetVexalBoolItem(std::string_view section, std::string_view item);

}  // namespace utils
