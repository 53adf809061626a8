#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy/tolvane_wrapper/tolvane_wrapper.h"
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
  // Never started: these handlers are filled by hand, not loaded.
  tolvane_wrapper::Tracker tracker;
  for (const auto& c : cases) {
    policy::TraditionalModeHandler h{utils::ProductPaths{}, tracker};
    h.profiles = c.profiles;
    const auto [name, err] = h.GetProfileName();
    EXPECT_FALSE(err) << c.what;
    EXPECT_EQ(name, c.want) << c.what;
  }
}

TEST(TraditionalModeHandler, CountsItsProfiles) {
  tolvane_wrapper::Tracker tracker;
  policy::TraditionalModeHandler h{utils::ProductPaths{}, tracker};
  EXPECT_EQ(h.GetNumOfProfiles(), 0);
  h.profiles = policy::ProfilesMap{{0, {"a", {}}}, {1, {"b", {}}}};
  EXPECT_EQ(h.GetNumOfProfiles(), 2);
  const auto [name, err] = h.GetProfileName();
  EXPECT_EQ(name.front(), '[');
  EXPECT_NE(name.find(R"({"id":0,"Name":"a"})"), std::string::npos) << name;
  EXPECT_NE(name.find(R"({"id":1,"Name":"b"})"), std::string::npos) << name;
  h.inactive = true;
  EXPECT_EQ(h.GetNumOfProfiles(), 0);
}

TEST(VeridaneHandler, AnswersWhatItsLoadAssembled) {
  tolvane_wrapper::Tracker tracker;
  policy::VeridaneHandler h{utils::ProductPaths{}, tracker};
  h.ProfileName = "Optimized";
  h.JsonData = R"({"a":1})";
  h.DiagJsonData = R"({"diag":true})";
  EXPECT_EQ(h.GetMode(), 3);
  EXPECT_EQ(h.GetNumOfProfiles(), 1);
  ASSERT_NE(h.GetPolicyJSON(), nullptr);
  EXPECT_EQ(*h.GetPolicyJSON(), R"({"a":1})");
  EXPECT_EQ(h.GetProfileName().value, "Optimized");
  const auto diag = h.GetCollectorJson();
  EXPECT_FALSE(diag.error);
  EXPECT_EQ(diag.value, R"({"diag":true})");
  EXPECT_EQ(h.GetURLResolverMap(), &h.URLsToPath);
}

}  // namespace
