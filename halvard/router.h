#pragma once

// Request routing by path, independent of the server library.
//
// Patterns ending in "/" match their whole subtree, the others their exact
// path; the longest matching pattern wins. A path that is not clean (doubled
// slashes, dot segments) is redirected to its clean form, and a subtree asked
// for without its final slash is redirected to it; both keep the query, and
// the path in the Location is escaped again.

#include <string>
#include <string_view>
#include <vector>

namespace halvard {

struct RouteMatch {
  enum class Kind { kHandler, kRedirect, kNotFound };
  Kind kind = Kind::kNotFound;
  size_t handler = 0;    // index of the pattern, for kHandler
  std::string location;  // for kRedirect
};

// The path in lexical clean form, rooted, keeping a final slash.
std::string CleanPath(std::string_view path);

// path escaped for a URL: bytes other than letters, digits and
// "-_.~$&+,/:;=@" become %XX, as Go escapes a URL path.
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
