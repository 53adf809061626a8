/*
 * Tests the file-types policy code. It covers how two action settings combine, how a list becomes
 * a per-uid table, and how a file types list is read from and written to JSON. It also covers how
 * applyFileTypesOverrides merges a profile's list with a user override, using a tag database
 * written into a temporary gateway directory. Lists whose output order is not fixed are sorted
 * before comparison, and Describe gives a compact text for failure messages. The override tests
 * check the resolved actions, that only the list's text is rewritten, and which failures stop the
 * load versus which return the profile unchanged.
 */
#include "policy/file_types_overrides.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/json_raw.h"

namespace {

using policy::FTAction;
using policy::FTActionSetting;
using policy::FTActionsSlice;
using testing_support::ProcessState;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// For example, an element with uids a and b and action Block with sandbox renders as "{a,b,
// Block+sandbox} ".
std::string Describe(const FTActionsSlice& list) {
  std::string out;
  for (const FTAction& a : list) {
    out += "{";
    for (const auto& u : a.Uids) out += u + ",";
    out += " " + a.Action.CommonAction + (a.Action.Sandbox ? "+sandbox" : "") + "} ";
  }
  return out;
}

// Orders by uids, then action name, then sandbox, so two lists with the same elements compare
// equal whatever order they were written in.
FTActionsSlice Sorted(FTActionsSlice list) {
  std::sort(list.begin(), list.end(), [](const FTAction& x, const FTAction& y) {
    return std::tie(x.Uids, x.Action.CommonAction, x.Action.Sandbox) <
           std::tie(y.Uids, y.Action.CommonAction, y.Action.Sandbox);
  });
  return list;
}

// Going by the cases, the rank is Bypass < Inspect < InspectAndClean < Block. When the other side
// is more severe, its whole setting replaces the stored one, sandbox included. When the stored
// side is more severe, it keeps its own sandbox. Equal ranks keep the stored name and OR the
// sandbox flags, so Block with Quarantine(sandbox) becomes Block with sandbox. Uids never change.
TEST(ResolveSeverAction, MoreSevereWinsEqualJoinsSandbox) {
  struct Case {
    FTActionSetting stored, other, want;
  };
  const Case cases[] = {
      {{"Inspect", true}, {"Block", false}, {"Block", false}},
      {{"Bypass", false}, {"InspectAndClean", true}, {"InspectAndClean", true}},
      {{"Block", false}, {"Bypass", true}, {"Block", false}},
      {{"Inspect", false}, {"Inspect", true}, {"Inspect", true}},
      {{"Inspect", true}, {"Inspect", false}, {"Inspect", true}},
      // Names outside the table rank like "Block".
      {{"Block", false}, {"Quarantine", true}, {"Block", true}},
      {{"Quarantine", false}, {"Block", true}, {"Quarantine", true}},
      {{"Inspect", false}, {"Quarantine", false}, {"Quarantine", false}},
      {{"Bypass", false}, {"", true}, {"", true}},
      {{"", false}, {"Inspect", true}, {"", false}},
  };
  for (const auto& c : cases) {
    FTAction stored{{"a", "b"}, c.stored};
    stored.ResolveSeverAction(c.other);
    EXPECT_EQ(stored.Action, c.want) << c.stored.CommonAction << " with " << c.other.CommonAction;
    EXPECT_EQ(stored.Uids, (std::vector<std::string>{"a", "b"}));
  }
}

// "b" first appears in element one, so its entry keeps Uids {a,b} and only its action moves to
// InspectAndClean. "c" first appears in element two, so its Uids are {b,c}, and element three adds
// only its sandbox flag. The element with no uids adds nothing, which leaves three entries.
TEST(NewFTActions, FirstElementStaysLaterOnesJoinItsAction) {
  const FTActionsSlice list = {
      {{"a", "b"}, {"Inspect", false}},
      {{"b", "c"}, {"InspectAndClean", false}},
      {{"c"}, {"InspectAndClean", true}},
      {{}, {"Block", true}},
  };
  const policy::FTActionsMap table = policy::NewFTActions(list);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("a"), (FTAction{{"a", "b"}, {"Inspect", false}}));
  EXPECT_EQ(table.at("b"), (FTAction{{"a", "b"}, {"InspectAndClean", false}}));
  EXPECT_EQ(table.at("c"), (FTAction{{"b", "c"}, {"InspectAndClean", true}}));
}

// The first case shows that key names match regardless of case (FILETYPES, UID, SANDBOX) and that
// unknown keys are ignored. Null elements and null fields read as empty entries, and a missing or
// null list reads as an empty list. A data member that is not an object, or text that is not JSON,
// gives the no-object error. A list or field of the wrong JSON type gives the unmarshal error.
TEST(GetFileTypeActions, ReadsTheListOrSaysWhyNot) {
  struct Case {
    const char* doc;
    std::string want_err;
    FTActionsSlice want;
  };
  const Case cases[] = {
      {R"({"data":{"simplified_tp_dc":{"data":{"other":1,"FILETYPES":[
           {"UID":["a","b"],"Action":{"CommonAction":"Block","SANDBOX":true},"x":{}},
           {"uid":null,"action":null},
           null]}}}})",
       "",
       {{{"a", "b"}, {"Block", true}}, {{}, {"", false}}, {{}, {"", false}}}},
      {R"({"data":{"simplified_tp_dc":{"data":{}}}})", "", {}},
      {R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":null}}}})", "", {}},
      {R"({"data":{"simplified_tp_dc":{}}})", "no file types object in policyData", {}},
      {R"({"data":{"simplified_tp_dc":{"data":[]}}})", "no file types object in policyData", {}},
      {"not json", "no file types object in policyData", {}},
      {R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":{}}}}})", "can't unmarshal file types", {}},
      {R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":[{"uid":"a"}]}}}})", "can't unmarshal file types", {}},
      {R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":[{"uid":[1]}]}}}})", "can't unmarshal file types", {}},
      {R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":[{"action":{"sandbox":"yes"}}]}}}})",
       "can't unmarshal file types",
       {}},
      {R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":[{"action":[]}]}}}})", "can't unmarshal file types", {}},
  };
  for (const auto& c : cases) {
    const auto [list, err] = policy::getFileTypeActions(c.doc);
    EXPECT_EQ(err.message(), c.want_err) << c.doc;
    EXPECT_EQ(list, c.want) << c.doc << "\n got " << Describe(list);
  }
}

// The expected text is compared byte for byte, so any change in key order, spacing or escaping of
// <, > and & fails here.
TEST(EncodeFTActions, WritesUidThenActionWithEscapes) {
  const auto [text, err] = policy::EncodeFTActions({{{"a<b>&"}, {"Block", true}}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text, R"([{"uid":["a\u003cb\u003e\u0026"],"action":{"commonAction":"Block","sandbox":true}}])");
  EXPECT_EQ(policy::EncodeFTActions({}).value, "[]");
}

// The database: x carries the tags t and t2, y carries none; z is only a tag.
constexpr char kDatabase[] = R"({"data":{"simplified_tp_dc":{"data":{
  "file_types":[{"uid":"x","tags":["t","t2"]},{"uid":"y","tags":[]}],
  "ft_tags":[{"uid":"t"},{"uid":"t2"}]}}}})";

// Puts a list text at the path getFileTypeActions reads. For example, Doc("[]") gives
// {"data":{"simplified_tp_dc":{"data":{"fileTypes":[]}}}}.
std::string Doc(const std::string& file_types) {
  return R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":)" + file_types + "}}}}";
}

// userOverride holds a parsed document, so the argument must be valid JSON; nlohmann::json::parse
// throws otherwise.
std::map<std::string, nlohmann::json> Overrides(const std::string& user_override) {
  return {{"targetObjId", "p"}, {"userOverride", nlohmann::json::parse(user_override)}};
}

class ApplyFileTypesOverrides : public ::testing::Test {
 protected:
  // Each test starts with the tag database in the gateway's conf directory; the missing-database
  // test deletes it.
  void SetUp() override { WriteFile(gw_.Sub("conf/vtp_file_types.json"), kDatabase); }

  ProcessState process_;
  // gw_ refers into process_, so it must stay declared after process_ to be initialized after it.
  const TempDir& gw_ = process_.gw();
};

// The cases show that profile elements are first joined per uid as NewFTActions does. For a uid
// with any matching override, the action then starts from Bypass without sandbox instead of from
// the profile. The direct overrides for that uid, joined among themselves, and then the overrides
// for that uid's database tags are combined in by severity. For example, case three turns Block
// into Bypass with sandbox.
TEST_F(ApplyFileTypesOverrides, DecidesEachProfileUidFromDirectAndTagOverrides) {
  struct Case {
    const char* what;
    std::string profile_list;
    std::string policy_list;
    FTActionsSlice want;
  };
  const Case cases[] = {
      {"one profile element yields one element per uid",
       R"([{"uid":["a","b"],"action":{"commonAction":"Inspect","sandbox":false}}])",
       R"([{"uid":["a"],"action":{"commonAction":"Block","sandbox":false}}])",
       {{{"a", "b"}, {"Block", false}}, {{"a", "b"}, {"Inspect", false}}}},
      {"a tag override reaches only the file types that carry the tag",
       R"([{"uid":["x","y"],"action":{"commonAction":"Bypass","sandbox":false}}])",
       R"([{"uid":["t"],"action":{"commonAction":"InspectAndClean","sandbox":true}}])",
       {{{"x", "y"}, {"Bypass", false}}, {{"x", "y"}, {"InspectAndClean", true}}}},
      {"a mild tag override still replaces, starting from Bypass",
       R"([{"uid":["x"],"action":{"commonAction":"Block","sandbox":false}}])",
       R"([{"uid":["t"],"action":{"commonAction":"Bypass","sandbox":true}}])",
       {{{"x"}, {"Bypass", true}}}},
      {"a severer tag beats the direct override",
       R"([{"uid":["x"],"action":{"commonAction":"Bypass","sandbox":false}}])",
       R"([{"uid":["x"],"action":{"commonAction":"Inspect","sandbox":true}},
           {"uid":["t2"],"action":{"commonAction":"Block","sandbox":false}}])",
       {{{"x"}, {"Block", false}}}},
      {"a direct override milder than the profile replaces it",
       R"([{"uid":["y"],"action":{"commonAction":"Block","sandbox":true}}])",
       R"([{"uid":["y"],"action":{"commonAction":"Bypass","sandbox":false}}])",
       {{{"y"}, {"Bypass", false}}}},
      {"policy elements for one uid are joined first",
       R"([{"uid":["y"],"action":{"commonAction":"Block","sandbox":false}}])",
       R"([{"uid":["y"],"action":{"commonAction":"InspectAndClean","sandbox":false}},
           {"uid":["y"],"action":{"commonAction":"InspectAndClean","sandbox":true}}])",
       {{{"y"}, {"InspectAndClean", true}}}},
      {"uids only the policy names are not added; unknown uids have no tags",
       R"([{"uid":["q"],"action":{"commonAction":"Inspect","sandbox":false}}])",
       R"([{"uid":["x","t"],"action":{"commonAction":"Block","sandbox":false}}])",
       {{{"q"}, {"Inspect", false}}}},
      {"an empty policy list keeps the profile's actions per uid",
       R"([{"uid":["a","b"],"action":{"commonAction":"Inspect","sandbox":true}},
           {"uid":["b"],"action":{"commonAction":"Block","sandbox":false}}])",
       "[]",
       {{{"a", "b"}, {"Block", false}}, {{"a", "b"}, {"Inspect", true}}}},
      {"a profile without a list gets an empty one",
       "null",
       R"([{"uid":["x"],"action":{"commonAction":"Block","sandbox":false}}])",
       {}},
  };
  // The output is read back: the list must be a JSON array at the fileTypes path and must parse.
  // The order of elements is ignored through Sorted.
  for (const auto& c : cases) {
    const std::string profile = Doc(c.profile_list);
    const auto [out, err] = policy::applyFileTypesOverrides(profile, Overrides(Doc(c.policy_list)), process_.paths());
    ASSERT_FALSE(err) << c.what << ": " << err.message();
    const utils::SearchResult written = utils::SearchJsonPath(out, {"data", "simplified_tp_dc", "data", "fileTypes"});
    ASSERT_EQ(written.kind, utils::ValueKind::kArray) << c.what << ": " << out;
    const auto [got, got_err] = policy::getFileTypeActions(out);
    ASSERT_FALSE(got_err) << c.what;
    EXPECT_EQ(Sorted(got), Sorted(c.want)) << c.what << "\n got " << Describe(got);
  }
}

// The text outside the list must come back as written: the first 27 characters, with their
// spacing, the 1.0 and the quoted "<", must be unchanged, and profileName must still read "p".
TEST_F(ApplyFileTypesOverrides, RewritesOnlyTheListInTheProfileText) {
  const std::string profile =
      "{ \"a\" : [1.0, \"<\"],\n \"data\": {\"simplified_tp_dc\": {\"data\": {\"profileName\":  \"p\" }}}}";
  const auto [out, err] = policy::applyFileTypesOverrides(profile, Overrides(Doc("[]")), process_.paths());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(utils::SearchJsonPath(out, {"data", "simplified_tp_dc", "data", "fileTypes"}).value, "[]");
  EXPECT_EQ(utils::SearchJsonPath(out, {"data", "simplified_tp_dc", "data", "profileName"}).value, "p");
  EXPECT_EQ(out.substr(0, 27), "{ \"a\" : [1.0, \"<\"],\n \"data\"") << out;
}

TEST_F(ApplyFileTypesOverrides, UnreadablePolicyListLeavesProfileUntouched) {
  // The profile side would fail on its own: nothing of it may be looked at.
  const std::string profile = " {\"data\":{\"simplified_tp_dc\":{\"data\":{\"fileTypes\":\"bad\"}}}} ";
  for (const std::string user_override :
       {R"({"data":{}})", R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":[{"uid":"a"}]}}}})", "null", "3"}) {
    const auto [out, err] = policy::applyFileTypesOverrides(profile, Overrides(user_override), process_.paths());
    EXPECT_FALSE(err) << user_override << ": " << err.message();
    // Equality with the input, leading and trailing spaces included, shows the profile text is
    // returned as given.
    EXPECT_EQ(out, profile) << user_override;
  }
}

// Each failure returns an error and an empty string. The two profile cases use a readable
// override, because an unreadable one would return the profile before the profile is read.
TEST_F(ApplyFileTypesOverrides, FailuresFailTheLoad) {
  const std::string good = Doc(R"([{"uid":["x"],"action":{"commonAction":"Block","sandbox":false}}])");
  struct Case {
    const char* what;
    std::string profile;
    std::map<std::string, nlohmann::json> overrides;
    std::string want_err;
  };
  const Case cases[] = {
      {"no userOverride", good, {{"targetObjId", "p"}}, "could not find userOverride key inside policyOverridesObj"},
      {"profile without data object", R"({"data":{}})", Overrides(good), "no file types object in policyData"},
      {"unreadable profile list", Doc(R"({"uid":[]})"), Overrides(good), "can't unmarshal file types"},
  };
  for (const auto& c : cases) {
    const auto [out, err] = policy::applyFileTypesOverrides(c.profile, c.overrides, process_.paths());
    EXPECT_EQ(err.message(), c.want_err) << c.what;
    EXPECT_EQ(out, "") << c.what;
  }
}

// Without the database, the call fails with an error naming vtp_file_types.json. The output of the
// failing call is captured and discarded. When the override has no data object, as with "{}", the
// profile comes back unchanged and the database is never needed.
TEST_F(ApplyFileTypesOverrides, MissingDatabaseFailsOnlyOnceBothListsRead) {
  std::filesystem::remove(gw_.Sub("conf/vtp_file_types.json"));
  const std::string good = Doc("[]");
  testing::internal::CaptureStdout();
  const auto [out, err] = policy::applyFileTypesOverrides(good, Overrides(good), process_.paths());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("vtp_file_types.json"), std::string::npos) << err.message();
  EXPECT_EQ(out, "");

  const auto [kept, kept_err] = policy::applyFileTypesOverrides(good, Overrides("{}"), process_.paths());
  EXPECT_FALSE(kept_err) << kept_err.message();
  EXPECT_EQ(kept, good);
}

}  // namespace
