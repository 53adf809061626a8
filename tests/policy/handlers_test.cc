/*
 * Tests TraditionalModeHandler and VeridaneHandler built directly from in-memory inputs, without
 * any load, checking how each reports its profiles, mode, policy JSON, diagnostics and key map.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy/traditional_mode_handler.h"
#include "policy/veridane_handler.h"

namespace {

TEST(TraditionalModeHandler, ProfileNameListsEveryProfile) {
  struct Case {
    const char* what;
    std::optional<policy::ProfilesMap> profiles;
    std::string want;
  };
  const Case cases[] = {
      {"no table", std::nullopt, "null"},
      {"empty table", policy::ProfilesMap{}, "null"},
      {"escapes", policy::ProfilesMap{{3, {"a<b>&\"c\"", {}}}}, R"([{"id":3,"Name":"a\u003cb\u003e\u0026\"c\""}])"},
      {"no profile_id", policy::ProfilesMap{{-1, {"anon", {}}}}, R"([{"id":-1,"Name":"anon"}])"},
  };
  for (const auto& c : cases) {
    const policy::TraditionalModeHandler h(c.profiles, {}, utils::ProductPaths{});
    const auto [name, err] = h.GetProfileName();
    EXPECT_FALSE(err) << c.what;
    EXPECT_EQ(name, c.want) << c.what;
  }
}

// An absent table counts zero and a two-entry table counts two, as does the inactive handler's
// zero. The order of the entries in the name array is not fixed by this test, so each entry is
// searched for instead of comparing the whole text.
TEST(TraditionalModeHandler, CountsItsProfiles) {
  EXPECT_EQ(policy::TraditionalModeHandler(std::nullopt, {}, utils::ProductPaths{}).GetNumOfProfiles(), 0);
  const policy::TraditionalModeHandler h(policy::ProfilesMap{{0, {"a", {}}}, {1, {"b", {}}}}, {},
                                         utils::ProductPaths{});
  EXPECT_EQ(h.GetNumOfProfiles(), 2);
  const auto [name, err] = h.GetProfileName();
  EXPECT_EQ(name.front(), '[');
  EXPECT_NE(name.find(R"({"id":0,"Name":"a"})"), std::string::npos) << name;
  EXPECT_NE(name.find(R"({"id":1,"Name":"b"})"), std::string::npos) << name;
  EXPECT_EQ(policy::TraditionalModeHandler::Inactive()->GetNumOfProfiles(), 0);
}

// Built from a one-key map, no profile table and the given load output, the handler reports mode 3
// and one profile. It returns json_data as its policy JSON, profile_name as its name and
// diag_json_data as its collector JSON, and it exposes the key map it was given.
TEST(VeridaneHandler, AnswersWhatItsLoadAssembled) {
  policy::URLResolverMap keys;
  keys["k"].Path = "a";
  const policy::VeridaneHandler h(keys, std::nullopt,
                                  {.json_data = R"({"a":1})",
                                   .profile_file_name = "t.json",
                                   .profile_name = "Optimized",
                                   .diag_json_data = R"({"diag":true})"},
                                  utils::ProductPaths{});
  EXPECT_EQ(h.GetMode(), 3);
  EXPECT_EQ(h.GetNumOfProfiles(), 1);
  ASSERT_NE(h.GetPolicyJSON(), nullptr);
  EXPECT_EQ(*h.GetPolicyJSON(), R"({"a":1})");
  EXPECT_EQ(h.GetProfileName().value, "Optimized");
  const auto diag = h.GetCollectorJson();
  EXPECT_FALSE(diag.error);
  EXPECT_EQ(diag.value, R"({"diag":true})");
  ASSERT_NE(h.GetURLResolverMap(), nullptr);
  ASSERT_EQ(h.GetURLResolverMap()->size(), 1u);
  EXPECT_EQ(h.GetURLResolverMap()->at("k").Path, "a");
  // No key read the local set, so no profile table was built.
  EXPECT_EQ(h.GetLocalSetProfileValue(0, "k").error.message(), "null profiles map");
  EXPECT_EQ(h.GetLocalSetAllProfilesValue("k").error.message(), "null profiles map");
}

}  // namespace
