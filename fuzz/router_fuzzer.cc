// Input: a request target, path and query split at the first '?'. Checks
// that the clean form of a path is rooted, has no empty or dot segments and
// is its own clean form; and that the service's routes answer every path
// either directly or by a redirect that reaches an answer in at most one
// more redirect, never one to the same target.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "halvard/router.h"

namespace {

bool HasEmptyOrDotSegment(std::string_view path) {
  // Inner segments only: the final slash of a subtree is kept on purpose.
  std::string_view inner = path.substr(1);
  if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  if (inner.empty()) return false;
  size_t i = 0;
  while (true) {
    const size_t j = inner.find('/', i);
    const std::string_view seg = inner.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty() || seg == "." || seg == "..") return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const halvard::Router router({"/policy/", "/global_policy/", "/profile", "/mode", "/reload", "/reload_msg",
                                       "/info", "/diag", "/num_of_profiles"});
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);

  const std::string clean = halvard::CleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(!HasEmptyOrDotSegment(clean));
  FUZZ_CHECK(halvard::CleanPath(clean) == clean);

  std::string at(target);
  halvard::RouteMatch m = router.Match(path, query);
  for (int hops = 0; m.kind == halvard::RouteMatch::Kind::kRedirect; ++hops) {
    FUZZ_CHECK(hops < 2);
    FUZZ_CHECK(m.location != at);
    at = m.location;
    const size_t q = at.find('?');
    m = router.Match(std::string_view(at).substr(0, q),
                     q == std::string::npos ? std::string_view() : std::string_view(at).substr(q + 1));
  }
  return 0;
}
