/*
 * Turns a request path into a routing decision. CleanPath puts the path in lexical clean form,
 * EscapePath quotes a path again for a Location header, and Router::Match uses both before
 * choosing among the patterns. Match redirects an unclean path first, then a subtree asked for
 * without its final slash, and only then looks for the longest matching pattern. It reads
 * patterns_ and changes nothing.
 */
#include "halvard/router.h"

namespace halvard {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    // ".." drops the segment before it, and at the root it is ignored: "/a//b/./../c/" leaves a
    // and c, so the result is "/a/c/".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) out.append("/").append(seg);
  // A path of slashes and dots only, such as "/./", comes out as "/" with no doubled final slash.
  if (out.empty()) return "/";
  // A final slash marks a subtree and is kept.
  if (path.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // High half of the byte, then low half: a blank (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int Router::Longest(std::string_view path) const {
  int best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const std::string& p = patterns_[i];
    const bool match = p.back() == '/' ? path.starts_with(p) : path == p;
    // The strict ">" keeps the first of two equally long patterns. With "/", "/api/" and "/api/x",
    // the path "/api/x" matches all three and "/api/x" wins.
    if (match && (best < 0 || p.size() > best_len)) {
      best = static_cast<int>(i);
      best_len = p.size();
    }
  }
  return best;
}

bool Router::Registered(std::string_view pattern) const {
  for (const auto& p : patterns_) {
    if (p == pattern) return true;
  }
  return false;
}

RouteMatch Router::Match(std::string_view path, std::string_view raw_query) const {
  auto redirect = [raw_query](std::string_view clean) {
    // The path was decoded from the request: escaped again, so that "?",
    // "#", blanks and line breaks in it stay part of the path.
    std::string location = EscapePath(clean);
    if (!raw_query.empty()) location.append("?").append(raw_query);
    return RouteMatch{RouteMatch::Kind::kRedirect, 0, std::move(location)};
  };
  const std::string clean = CleanPath(path);
  if (clean != path) return redirect(clean);
  // "/api" with only "/api/" registered is redirected to "/api/". If "/api" is registered itself,
  // it is served.
  if (!Registered(path) && Registered(std::string(path) + "/")) return redirect(std::string(path) + "/");
  const int found = Longest(path);
  if (found < 0) return {};
  return {RouteMatch::Kind::kHandler, static_cast<size_t>(found), ""};
}

}  // namespace halvard
