#pragma once

// Request routing by path, independent of the server library.
//
// Patterns ending in "/" match their whole subtree, the others their exact
// path; the longest matching pattern wins. A path that is not clean (doubled
// slashes, dot segments) is redirected to its clean form, and a subtree asked
// for without its final slash is redirected to it; both keep the query, and
// the path in the Location is escaped again.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "halvard/placement.h"
#include "utils/http.h"

namespace halvard {

using Handler = std::function<void(const utils::HttpRequest&, utils::HttpResponse&)>;

// A handler chosen together with what its work does.
struct Placed {
  Work work = Work::kBlocking;
  Handler handler;
};

// One entry of a route table: the pattern, what its handler does (which
// places it, placement.h) and the handler.
struct Route {
  Route(std::string pattern_in, Handler handler_in, Work work_in = Work::kBlocking)
      : pattern(std::move(pattern_in)), work(work_in), handler(std::move(handler_in)) {}

  std::string pattern;
  Work work;
  Handler handler;
  // Set where what the handler does depends on the request and the state
  // it reads: called on the I/O thread instead of using work and
  // handler, it answers both from one reading of that state, so that the
  // handler never answers from state other than what placed it.
  std::function<Placed(const utils::HttpRequest&)> place;
  // Set where the route accounts for its requests from their arrival: called
  // on the I/O thread as a request arrives, before it waits or is refused;
  // what it answers is called once that request's answer has been written,
  // or will never be, on every way out.
  std::function<std::function<void()>(const utils::HttpRequest&)> arrive;
};

struct RouteMatch {
  enum class Kind { kHandler, kRedirect, kNotFound };
  Kind kind = Kind::kNotFound;
  size_t handler = 0;    // index of the pattern, for kHandler
  std::string location;  // for kRedirect
};

// The path in lexical clean form, rooted, keeping a final slash.
std::string CleanPath(std::string_view path);

// path escaped for a URL path: letters, digits and "-_.~$&+,/:;=@" stay,
// every other byte becomes %XX (upper-case hex). The kept bytes are ones a
// path may hold unquoted; "?" and "#" would start a query or fragment, "%"
// an escape, and blanks, controls and bytes above 0x7F have no place in a
// header line. Quoting "!'()*" too is harmless: a reader decodes any %XX.
std::string EscapePath(std::string_view path);

class Router {
 public:
  explicit Router(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  // Pure: safe from any thread.
  RouteMatch Match(std::string_view path, std::string_view raw_query) const;

 private:
  // Index of the longest pattern matching path, or -1.
  int Longest(std::string_view path) const;
  bool Registered(std::string_view pattern) const;

  std::vector<std::string> patterns_;
};

}  // namespace halvard
