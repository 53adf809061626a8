#pragma once

// The service's view of one HTTP exchange, independent of the server
// library, and the two error answers that every route uses.

#include <map>
#include <string>
#include <string_view>

#include "utils/logger.h"

namespace utils {

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // percent-escapes decoded
  std::multimap<std::string, std::string> params;

  // The first value of a query parameter; empty when absent.
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

// What answering a request may wait on, which decides the thread it runs on.
//
// The I/O threads serve every connection, so whatever runs on one must end
// in a time bounded by its own CPU work: it reads memory and may stat a file
// of the product tree (metadata of a local file, which the kernel answers
// from its caches or one disk read), but never reads a file's contents,
// takes a lock that another thread holds across such a read, starts a
// process or waits on another thread or on this service. Work that is
// usually of that kind but not always (a parsed copy of a file, current
// unless the file changed) is placed kCached: it runs on the I/O thread and,
// where it finds that it would have to block, throws WouldBlock before it
// has had any effect; the request is then run again on a worker thread.
enum class Work {
  kQuick,         // nothing: it only reads memory
  kCached,        // nothing unless a cached copy of a file is stale: then a file (see above)
  kBlocking,      // a lock, a file, a child process, but never this service
  kCallsService,  // this service's own answer to another request (a loopback request)
  kReload,        // a policy reload: reloads run one at a time, on a thread of their own
};

// Thrown by work that may not block on this thread (MayBlock() is false) and
// would have to. Not a std::exception, so that a handler's or transform's
// catch of failures does not take it for one; what catches everything lets
// it pass.
struct WouldBlock {};

// Whether the calling thread may block: false while a NoBlocking lives on it
// (the server's I/O threads, around quick and cached work).
bool MayBlock();

class NoBlocking {
 public:
  NoBlocking();
  ~NoBlocking();
  NoBlocking(const NoBlocking&) = delete;
  NoBlocking& operator=(const NoBlocking&) = delete;

 private:
  bool was_;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string location;  // for redirects

  void Write(int code, std::string text) {
    status = code;
    body = std::move(text);
  }
};

// 500 "Internal server error", then message logged at error under "event".
void InternalServerError(HttpResponse& response, const Logger& logger, std::string_view message);
// 400 "Bad request", then message logged at error under "event".
void BadRequestMsg(HttpResponse& response, const Logger& logger, std::string_view message);

}  // namespace utils
