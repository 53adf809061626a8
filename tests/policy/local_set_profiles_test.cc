/*
 * Tests how a local set in JSON becomes a table of profiles keyed by id, and how the
 * single-profile and all-profiles lookups answer each key of a key map from that table. The
 * fixture writes the set and the map into a temporary gateway tree. It refreshes the tracker,
 * whose conversion runner only copies the file, and then builds the table. The query tests read
 * from the built table. Log records go to the process sink, so tests can count records such as the
 * per-profile creation line or failed integer parses. Traditional policy must be switched on
 * before a build, or the set is not tracked.
 */
#include "policy/local_set_profiles.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "policy/policy.h"
#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "tests/policy/tracker_fakes.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::CaptureSink;
using testing_support::ProcessState;
using testing_support::TempDir;
using testing_support::WriteFile;

using policy_test::CopyConverter;
using policy_test::IdleWatcher;

class LocalSetProfiles : public ::testing::Test {
 protected:
  // Each test starts with traditional policy on and with the rez directory present, because Build
  // later removes the tracked JSON copy from under it.
  void SetUp() override {
    config::SetIsTraditionalPolicyEnabled(true);
    std::filesystem::create_directories(gw_.Sub("rez"));
  }
  // Runs after every test, including tests whose Build failed, so the tracker never outlives the
  // test body.
  void TearDown() override { tracker_.Shutdown(); }

  // Builds from a local set holding text, with the key map map_text.
  utils::Result<std::optional<policy::ProfilesMap>> Build(const std::string& text, const std::string& map_text) {
    WriteFile(State() + "/local.set", text);
    // A rewrite within the same second would otherwise count as unchanged.
    std::filesystem::remove(gw_.Sub("rez/traditional_files/local.set.json"));
    // InitKeysMap reads the map back from disk, so each call works with its own map_text. A parse
    // error fails the test, but the build still runs with whatever keys came back.
    WriteFile(gw_.Sub("conf/map"), map_text);
    auto [keys, err] = policy::InitKeysMap(gw_.Sub("conf/map"));
    EXPECT_FALSE(err) << err.message();
    // Stdout is captured and then discarded around the update and the build, so their console
    // output stays out of the test log. CountLogged reads the sink instead.
    testing::internal::CaptureStdout();
    (void)tracker_.Update("/rez/global_policy_files/");
    auto built = policy::CreateLocalSetProfiles(keys, State(), process_.paths(), tracker_);
    testing::internal::GetCapturedStdout();
    return built;
  }

  // The state directory that holds local.set, passed to the build as its state path.
  std::string State() const { return gw_.Sub("state/local/REZ"); }
  // Counts lines that contain text, once per line however often text appears in it. Tests take the
  // count before and after a build to isolate that build's records, because the sink keeps lines
  // across cases.
  size_t CountLogged(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : sink_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // process_ is declared first because members are initialised in declaration order. gw_, sink_
  // and the tracker's paths are all taken from process_ after it is built.
  ProcessState process_;
  const TempDir& gw_ = process_.gw();
  std::shared_ptr<CaptureSink> sink_ = process_.sink();
  CopyConverter converter_;
  // The tracker gets a watcher that delivers no events, the copying runner in place of the
  // conversion tool, and a sleep that returns at once. Updates therefore happen only when a test
  // calls Update.
  tolvane_wrapper::Tracker tracker_{{
      .new_watcher =
          [] {
            return utils::Result<std::shared_ptr<tolvane_wrapper::Watcher>>{std::make_shared<IdleWatcher>(), {}};
          },
      .runner = &converter_,
      .sleep = [](std::chrono::milliseconds) {},
      .paths = process_.paths(),
  }};
};

// Profiles listed out of id order, with ids as text and as number; a
// document-wide setting; one key per way a value is answered.
constexpr char kLocalSet[] = R"({
  "additional_settings": {"malware_profiles": [
    {"Strict": [{"profile_id": 1}, {"av": {"mode": "block", "on": true}, "level": "high", "score": 7}]},
    {"Basic": [{"level": "low", "profile_id": "0"}, {"av": {"mode": "detect", "on": false}}]}
  ]},
  "global": {"proxy": "p1"}
})";

// In localSetPath, $PROFILE stands for a profile's item list, as the "whole" key shows. The
// entries differ in one way each: no localSetPath, a path that is not found, an object default, or
// a named transform.
constexpr char kMap[] = R"({
  "level":    {"localSetPath": "$PROFILE/level", "default": "none"},
  "score":    {"localSetPath": "$PROFILE/score", "default": "0"},
  "av":       {"localSetPath": "$PROFILE/av", "default": ""},
  "proxy":    {"localSetPath": "global/proxy", "default": ""},
  "missing":  {"localSetPath": "$PROFILE/nope", "default": "dflt"},
  "objdef":   {"localSetPath": "$PROFILE/nope", "default": {"z": "<1>", "a": 2.0}},
  "unmapped": {"path": "x", "default": "u"},
  "same":     {"localSetPath": "$PROFILE/av/on", "default": "d", "jsonTransformFuncName": "AvActivationValue"},
  "tdefault": {"localSetPath": "$PROFILE/nope", "default": "td", "jsonTransformFuncName": "AvActivationValue"},
  "tfails":   {"localSetPath": "$PROFILE/av", "default": "fd", "jsonTransformFuncName": "NoSuchTransform"},
  "tstring":  {"localSetPath": "$PROFILE/level", "default": "sd", "jsonTransformFuncName": "NoSuchTransform"},
  "whole":    {"localSetPath": "$PROFILE", "default": "", "jsonTransformFuncName": "AvActivationValue"}
})";

// Profiles are ordered by id, not by their place in the document: Basic's id is the text "0", so
// it comes first. For every key, the answers for ids 0 and 1 must match the all-profiles answer
// element by element.
TEST_F(LocalSetProfiles, AnswersEachKeyPerProfile) {
  const auto [profiles, err] = Build(kLocalSet, kMap);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(profiles.has_value());
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ(profiles->at(0).Name, "Basic");
  EXPECT_EQ(profiles->at(1).Name, "Strict");
  // Exactly one creation record for Basic, with the text id logged in its parsed form.
  EXPECT_EQ(CountLogged("caller=CreateLocalSetProfiles profile=Basic profile_id=0"), 1u);

  struct Case {
    const char* key;
    std::string basic;   // profile 0
    std::string strict;  // profile 1
  };
  // Found values come back as their raw text, objects exactly as written in the set. Values not
  // found come back as "default: " plus the default. An object default is rendered compactly with
  // sorted keys, 2.0 printed as 2 and < > escaped. score is absent only in Basic, so Basic gets
  // the default and Strict gets 7.
  const Case cases[] = {
      {"level", "low", "high"},
      {"score", "default: 0", "7"},
      {"av", R"({"mode": "detect", "on": false})", R"({"mode": "block", "on": true})"},
      {"proxy", "p1", "p1"},
      {"missing", "default: dflt", "default: dflt"},
      {"objdef", R"(default: {"a":2,"z":"\u003c1\u003e"})", R"(default: {"a":2,"z":"\u003c1\u003e"})"},
      {"unmapped", "default: u", "default: u"},
      // A named transform gets every value, found or not, with no marker.
      {"same", "false", "true"},
      {"tdefault", "td", "td"},
      // A failing transform answers the default only for structured values.
      {"tfails", "default:fd", "default:fd"},
      {"tstring", "default:", "default:"},
      {"whole", R"([{"level": "low", "profile_id": "0"}, {"av": {"mode": "detect", "on": false}}])",
       R"([{"profile_id": 1}, {"av": {"mode": "block", "on": true}, "level": "high", "score": 7}])"},
  };
  for (const auto& c : cases) {
    // &*profiles is a pointer into the built table; the lookups take a pointer so that null can be
    // reported as an error.
    const auto basic = policy::GetLocalSetProfileValue(0, c.key, &*profiles, process_.paths());
    EXPECT_FALSE(basic.error) << c.key << ": " << basic.error.message();
    EXPECT_EQ(basic.value, c.basic) << c.key;
    const auto strict = policy::GetLocalSetProfileValue(1, c.key, &*profiles, process_.paths());
    EXPECT_EQ(strict.value, c.strict) << c.key;
    const auto [all, all_err] = policy::GetLocalSetAllProfilesValue(c.key, &*profiles, process_.paths());
    EXPECT_FALSE(all_err) << c.key;
    EXPECT_EQ(all, (std::vector<std::string>{c.basic, c.strict})) << c.key;
  }
}

// Each error case is checked on both lookups. The all-profiles lookup takes no id, so an unknown
// id is no error for it. An empty table gives an empty list and no error even for an unknown key.
TEST_F(LocalSetProfiles, QueryErrors) {
  const auto [profiles, err] = Build(kLocalSet, kMap);
  ASSERT_TRUE(profiles.has_value()) << err.message();
  const policy::ProfilesMap empty;
  struct Case {
    const char* what;
    const policy::ProfilesMap* table;
    policy::ProfileID id;
    const char* key;
    std::string one_error;
    std::string all_error;
  };
  const Case cases[] = {
      {"no table", nullptr, 0, "level", "null profiles map", "null profiles map"},
      {"unknown id", &*profiles, 7, "level", "Profile id not exists", ""},
      {"unknown key", &*profiles, 0, "zzz", "Key not exists in map. key=zzz", "Key not exists in map. key=zzz"},
      {"no profiles", &empty, 0, "zzz", "Profile id not exists", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy::GetLocalSetProfileValue(c.id, c.key, c.table, process_.paths()).error.message(), c.one_error)
        << c.what;
    const auto [all, all_err] = policy::GetLocalSetAllProfilesValue(c.key, c.table, process_.paths());
    EXPECT_EQ(all_err.message(), c.all_error) << c.what;
    // A value is present exactly when no error is expected for the all-profiles lookup.
    EXPECT_EQ(all.has_value(), c.all_error.empty()) << c.what;
  }
  EXPECT_EQ(policy::GetLocalSetAllProfilesValue("zzz", &empty, process_.paths()).value, std::vector<std::string>{});
}

// Each case builds a set holding only the given malware_profiles list, with a one-key map. It
// compares the id-to-name table and the number of new Atoi failure records. For example, "1x" and
// 1.5 both fail to parse and become 0, so B overwrites A at id 0 and two failures are counted.
TEST_F(LocalSetProfiles, ProfileIds) {
  struct Case {
    const char* what;
    std::string profiles;                           // the malware_profiles list
    std::map<policy::ProfileID, std::string> want;  // id to name
    size_t atoi_errors;
  };
  const Case cases[] = {
      {"same id as text then number: the later wins",
       R"([{"A": [{"profile_id": "3"}]}, {"B": [{"profile_id": 3}]}])",
       {{3, "B"}},
       0},
      {"no id: -1, the later wins", R"([{"A": [{"x": 1}], "B": []}])", {{-1, "B"}}, 0},
      {"the last profile_id of a profile counts",
       R"([{"A": [{"profile_id": 1}, {"profile_id": "2"}]}])",
       {{2, "A"}},
       0},
      {"signed", R"([{"A": [{"profile_id": "-4"}], "B": [{"profile_id": "+5"}]}])", {{-4, "A"}, {5, "B"}}, 0},
      {"not a decimal integer: 0",
       R"([{"A": [{"profile_id": "1x"}]}, {"B": [{"profile_id": 1.5}]}, {"C": [{"profile_id": "9"}]}])",
       {{0, "B"}, {9, "C"}},
       2},
      {"beyond 32 bits: 0", R"([{"A": [{"profile_id": "2147483648"}]}])", {{0, "A"}}, 1},
      {"elements that are no objects hold none", R"([[{"A": []}], "x", {"B": [{"profile_id": 0}]}])", {{0, "B"}}, 0},
  };
  for (const auto& c : cases) {
    // Counted before the build, so only this case's failures are compared.
    const size_t before = CountLogged(R"(error="strconv.Atoi() failed")");
    const auto [profiles, err] =
        Build(R"({"additional_settings":{"malware_profiles":)" + c.profiles + "}}", R"({"k":{"default":""}})");
    ASSERT_TRUE(profiles.has_value()) << c.what << ": " << err.message();
    std::map<policy::ProfileID, std::string> got;
    // Reduces the table to id and name, so each case lists only what the build kept.
    for (const auto& [id, p] : *profiles) got[id] = p.Name;
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(CountLogged(R"(error="strconv.Atoi() failed")") - before, c.atoi_errors) << c.what;
  }
}

// A missing settings object, a malware_profiles object instead of a list, and a top-level array
// are not errors. Each gives an empty table, on which the all-profiles lookup answers an empty
// list.
TEST_F(LocalSetProfiles, DocumentsWithoutProfilesGiveAnEmptyTable) {
  for (const char* text : {R"({})", R"({"additional_settings":{}})",
                           R"({"additional_settings":{"malware_profiles":{"A":[]}}})", R"([1,2])"}) {
    const auto [profiles, err] = Build(text, kMap);
    EXPECT_FALSE(err) << text << ": " << err.message();
    ASSERT_TRUE(profiles.has_value()) << text;
    EXPECT_TRUE(profiles->empty()) << text;
    EXPECT_EQ(policy::GetLocalSetAllProfilesValue("level", &*profiles, process_.paths()).value,
              std::vector<std::string>{})
        << text;
  }
}

// Two ways to end with no table: with traditional policy off the file is refused as untracked, and
// with the file deleted the build reports the stat failure with the full path.
TEST_F(LocalSetProfiles, UnreadableLocalSetGivesNoTable) {
  // Switched off, the local set is not tracked at all.
  config::SetIsTraditionalPolicyEnabled(false);
  auto [profiles, err] = Build(kLocalSet, kMap);
  EXPECT_EQ(err.message(), "File local.set is not tracked");
  EXPECT_FALSE(profiles.has_value());

  // The build is repeated by hand rather than through Build, because Build would write local.set
  // again.
  config::SetIsTraditionalPolicyEnabled(true);
  std::filesystem::remove(State() + "/local.set");
  // The map file written by the first Build is still on disk and is reused here.
  auto [keys, map_err] = policy::InitKeysMap(gw_.Sub("conf/map"));
  ASSERT_FALSE(map_err);
  testing::internal::CaptureStdout();
  (void)tracker_.Update("/rez/global_policy_files/");
  const auto gone = policy::CreateLocalSetProfiles(keys, State(), process_.paths(), tracker_);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gone.error.message(), "stat " + State() + "/local.set: no such file or directory");
  EXPECT_FALSE(gone.value.has_value());
}

// The list has one slot per profile, indexed by id. Three profiles give slots for ids 0 to 2. Id 1
// fills slot 1 with "o". Ids -1 (no id) and 9 fall outside and are dropped, so slots 0 and 2 hold
// "".
TEST_F(LocalSetProfiles, IdsWithoutASlotAreLeftOutOfTheList) {
  const auto [profiles, err] =
      Build(R"({"additional_settings":{"malware_profiles":[{"none":[{"v":"n"}],"one":[{"profile_id":1,"v":"o"}],)"
            R"("far":[{"profile_id":9,"v":"f"}]}]}})",
            R"({"v":{"localSetPath":"$PROFILE/v","default":""}})");
  ASSERT_TRUE(profiles.has_value()) << err.message();
  const auto [all, all_err] = policy::GetLocalSetAllProfilesValue("v", &*profiles, process_.paths());
  EXPECT_FALSE(all_err);
  EXPECT_EQ(all, (std::vector<std::string>{"", "o", ""}));
}

TEST(GetDefaultString, TextAndObjectOnly) {
  struct Case {
    nlohmann::json def;
    std::string want;
  };
  const Case cases[] = {
      {"a<b", "a<b"},
      {nlohmann::json::parse(R"({"b":{"y":1e21,"x":[true,null]},"a":"&"})"),
       R"({"a":"\u0026","b":{"x":[true,null],"y":1e+21}})"},
      {nlohmann::json::object(), "{}"},
      {nullptr, ""},
      {5, ""},
      {true, ""},
      {nlohmann::json::array({"a"}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::GetDefaultString(c.def), c.want) << c.def.dump();
}

}  // namespace
