/*
 * Checks that halvard::Router turns a path and query into a handler index (the pattern's position
 * in the list given to it), a redirect with a cleaned location, or not found. Patterns ending in
 * "/" match by prefix; others match only exactly, so "/modes" and "/profile/" are not found.
 * Redirects collapse "//", resolve "." and "..", add a missing trailing slash, and carry the query
 * along.
 */
#include "halvard/router.h"

#include <gtest/gtest.h>

namespace {

using halvard::RouteMatch;

TEST(Router, MatchesRedirectsAndRejects) {
  const halvard::Router router({"/policy/", "/global_policy/", "/profile", "/mode", "/reload", "/reload_msg", "/info",
                                "/diag", "/num_of_profiles"});
  // The handler index is only compared for kHandler cases; location must be empty unless the case
  // redirects.
  struct Case {
    std::string path, query;
    RouteMatch::Kind kind;
    size_t handler;
    std::string location;
  } cases[] = {
      {"/policy/a/b", "", RouteMatch::Kind::kHandler, 0, ""},
      {"/policy/", "", RouteMatch::Kind::kHandler, 0, ""},
      {"/global_policy/k", "", RouteMatch::Kind::kHandler, 1, ""},
      {"/reload_msg", "", RouteMatch::Kind::kHandler, 5, ""},
      {"/reload", "mode=NONE", RouteMatch::Kind::kHandler, 4, ""},
      {"//diag", "", RouteMatch::Kind::kRedirect, 0, "/diag"},
      {"/policy", "profile_id=1", RouteMatch::Kind::kRedirect, 0, "/policy/?profile_id=1"},
      {"/policy/a/../b", "", RouteMatch::Kind::kRedirect, 0, "/policy/b"},
      {"/policy/./a//b/", "", RouteMatch::Kind::kRedirect, 0, "/policy/a/b/"},
      {"/policy/..", "", RouteMatch::Kind::kRedirect, 0, "/"},
      {"/profile/", "", RouteMatch::Kind::kNotFound, 0, ""},
      {"/", "", RouteMatch::Kind::kNotFound, 0, ""},
      {"/modes", "", RouteMatch::Kind::kNotFound, 0, ""},
      {"", "", RouteMatch::Kind::kRedirect, 0, "/"},
  };
  for (const auto& c : cases) {
    const RouteMatch m = router.Match(c.path, c.query);
    EXPECT_EQ(m.kind, c.kind) << c.path;
    if (c.kind == RouteMatch::Kind::kHandler) {
      EXPECT_EQ(m.handler, c.handler) << c.path;
    }
    EXPECT_EQ(m.location, c.location) << c.path;
  }
}

TEST(Router, LongestPatternWins) {
  const halvard::Router router({"/a/", "/a/b/", "/a/b/c"});
  EXPECT_EQ(router.Match("/a/x", "").handler, 0u);
  // "/a/b/x" matches both "/a/" and "/a/b/", and the longer one, index 1, is chosen.
  EXPECT_EQ(router.Match("/a/b/x", "").handler, 1u);
  EXPECT_EQ(router.Match("/a/b/c", "").handler, 2u);
}

}  // namespace
