/*
 * Checks collector::ConvertJsonFormat, which rewrites the policyOverrides and profileOverrides
 * members of a report produced by collector::Collector::GetJson and leaves the rest of the text as
 * it was. Report builds such a report with fixed contents except for the two override tables, and
 * At reads back a member's raw text by path. The fixture copies the file types database into the
 * gateway directory's conf before each test, and Logged searches the captured log lines for a
 * fragment. The cases cover the file types, gradual deployment, additional settings and profile
 * conversions, their fallbacks and the records their converters log.
 */
#include "collector/convert.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/report.h"
#include "tests/support/test_support.h"
#include "utils/json_decode.h"
#include "utils/json_raw.h"

namespace {

using collector::Table;
using testing_support::CaptureSink;

// HALVARD_TEST_DATA_DIR is supplied at build time, so the database path is fixed when the test is
// compiled.
constexpr char kFileTypesDb[] = HALVARD_TEST_DATA_DIR "/collector/vtp_file_types.json";

// Each top-level member becomes one table entry; a decode failure marks the test as failed.
Table ParseTable(const std::string& text) {
  auto [value, err] = utils::DecodeAny(text);
  EXPECT_FALSE(err) << err.message() << " in " << text;
  Table table;
  for (auto& [k, v] : value.items()) table.emplace(k, v);
  return table;
}

// A report as the builder writes it, with the given override members.
std::string Report(const std::string& policy_overrides, const std::string& profile_overrides) {
  // Everything except the two override tables is fixed, so only the overrides vary between cases;
  // Profile "P" later shows up as data/profileName.
  collector::Collector data;
  data.CKList["0"] = {"a,b", "sig"};
  data.PolicyOverrides = ParseTable(policy_overrides);
  data.ProfileOverrides = ParseTable(profile_overrides);
  data.Profile = "P";
  data.VersionsList = {"1", "2", "3"};
  data.ZMUpdatePackages["0"] = {"BUNDLE_X", "7"};
  auto [text, err] = data.GetJson();
  EXPECT_FALSE(err) << err.message();
  return text;
}

// Answers the value's raw text; for a string that is its contents without quotes, as the
// profileName check shows.
std::string At(const std::string& text, const utils::KeyPath& path) {
  return std::string(utils::SearchJsonPath(text, path).value);
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so a database removed inside one test's loop stays gone for that
    // loop's remaining cases.
    testing_support::WriteFile(gwdir_.path() / "conf/vtp_file_types.json", testing_support::ReadFile(kFileTypesDb));
  }

  std::string PolicyOverridesOf(const std::string& policy_overrides) {
    // The profile overrides are empty, so only the policy's member is of interest here.
    auto [out, err] = collector::ConvertJsonFormat(Report(policy_overrides, "{}"), process_.paths());
    EXPECT_FALSE(err) << err.message();
    return At(out, {"data", "policyOverrides"});
  }

  bool Logged(const std::string& fragment) const {
    // Matches raw lines, timestamps included, so a fragment must avoid them.
    for (const auto& line : sink_->Lines()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  testing_support::ProcessState process_;
  std::shared_ptr<CaptureSink> sink_ = process_.sink();
  const testing_support::TempDir& gwdir_ = process_.gw();
};

TEST_F(ConvertTest, DefaultOverridesAndUntouchedRest) {
  const std::string report = Report(
      R"({"policyOverrides":{"additionalSettingsUse":false,"fileTypesOverridesUse":false,"gradualDeploymentUse":false}})",
      R"({"profileOverrides":{"profileOverridesUse":false}})");
  auto [out, err] = collector::ConvertJsonFormat(report, process_.paths());
  ASSERT_FALSE(err) << err.message();
  const std::string policy =
      R"({"additionalSettingsUse":false,"fileTypesOverridesUse":false,"gradualDeploymentUse":false})";
  const std::string profile = R"({"profileOverridesUse":false})";
  EXPECT_EQ(At(out, {"data", "policyOverrides"}), policy);
  EXPECT_EQ(At(out, {"data", "profileOverrides"}), profile);
  // Everything else stays byte for byte: put the new values back in place of the old.
  const std::string old_policy = At(report, {"data", "policyOverrides"});
  const std::string old_profile = At(report, {"data", "profileOverrides"});
  std::string restored = out;
  // Putting the old member texts back must reproduce the report exactly, which proves that only
  // the two members changed.
  restored.replace(restored.find(policy), policy.size(), old_policy);
  restored.replace(restored.find(profile), profile.size(), old_profile);
  EXPECT_EQ(restored, report);
}

TEST_F(ConvertTest, MissingOverrideMembersAreAdded) {
  // Empty override data leaves both members out of the report.
  auto [out, err] = collector::ConvertJsonFormat(Report("{}", "{}"), process_.paths());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(At(out, {"data", "policyOverrides"}),
            R"({"additionalSettingsUse":false,"fileTypesOverridesUse":false,"gradualDeploymentUse":false})");
  EXPECT_EQ(At(out, {"data", "profileOverrides"}), R"({"profileOverridesUse":false})");
  // The profile name passes through the conversion unchanged.
  EXPECT_EQ(At(out, {"data", "profileName"}), "P");
}

TEST_F(ConvertTest, FileTypes) {
  const std::string converted = PolicyOverridesOf(R"({"fileTypes":[
      {"uid":["u1","u2","u3","both"],"action":{"commonAction":"Block","sandbox":true},"ignored":1},
      {"UID":["dup"],"Action":{"commonAction":"Inspect"}},
      {"uid":["dup","u1"]},
      {"uid":[]},
      {"action":{"commonAction":"Block"}},
      {"uid":[7,"u1"]}]})");
  EXPECT_EQ(
      converted,
      R"({"additionalSettingsUse":false,"fileTypes":{)"
      R"("dup":{"action":null,"uids":{"0":{"uid":"dup"},"1":{"description":"Portable Document","type":"FT","uid":"u1"}}},)"
      R"("u1":{"action":{"commonAction":"Block","sandbox":true},"uids":{)"
      R"("0":{"description":"Portable Document","type":"FT","uid":"u1"},)"
      R"("1":{"description":"Office \u0026 more","type":"FT_TAG","uid":"u2"},)"
      R"("2":{"uid":"u3"},"3":{"description":"Both as type","type":"FT","uid":"both"}}}},)"
      R"("fileTypesOverridesUse":true,"gradualDeploymentUse":false})");
}

// Each failing case leaves fileTypes out with fileTypesOverridesUse false; a non-empty record is
// the log fragment that case must produce.
TEST_F(ConvertTest, FileTypesDroppedOnFailure) {
  struct Case {
    std::string name;
    std::string file_types;
    bool remove_db;
    std::string record;
  } cases[] = {
      {"action not an object", R"([{"uid":["u1"],"action":"Block"}])", false, "failed to parse json: "},
      {"uid not a list", R"([{"uid":"u1"}])", false, "failed to parse json: "},
      {"no database", R"([{"uid":["u1"]}])", true, "failed to convert File Types object: open "},
      {"nothing keyed", R"([{"uid":[]}])", false, ""},
      {"not an array", R"({"uid":["u1"]})", false, "no file types object in policyData"},
  };
  for (const auto& c : cases) {
    sink_ = process_.Restart();
    // The database stays removed for the cases after this one, since SetUp runs only once per
    // test.
    if (c.remove_db) std::filesystem::remove(gwdir_.path() / "conf/vtp_file_types.json");
    EXPECT_EQ(PolicyOverridesOf(R"({"fileTypes":)" + c.file_types + "}"),
              R"({"additionalSettingsUse":false,"fileTypesOverridesUse":false,"gradualDeploymentUse":false})")
        << c.name;
    if (!c.record.empty()) {
      EXPECT_TRUE(Logged(c.record)) << c.name;
    }
  }
}

TEST_F(ConvertTest, GradualDeployment) {
  struct Case {
    std::string name;
    std::string gradual;
    std::string expected;  // "" when absent
  } cases[] = {
      {"one state converts",
       R"({"other":1,"deploymentStates":{"detect":{"selectedObjects":[]},"noProtection":{"selectedObjects":["a"],"x":2}}})",
       R"({"deploymentStates":{"noProtection":{"0":"a"}}})"},
      {"all states",
       R"({"deploymentStates":{"noProtection":{"selectedObjects":[{"n":1}]},"detect":{"selectedObjects":[null,2]},
           "accordingToProfile":{"selectedObjects":["p"]}}})",
       R"({"deploymentStates":{"accordingToProfile":{"0":"p"},"detect":{"0":null,"1":2},"noProtection":{"0":{"n":1}}}})"},
      {"all empty or missing", R"({"deploymentStates":{"detect":{"selectedObjects":[]},"noProtection":{}}})", ""},
      {"not arrays", R"({"deploymentStates":{"detect":{"selectedObjects":{"0":"a"}}}})", ""},
      {"not an object", R"([1])", ""},
  };
  for (const auto& c : cases) {
    const std::string converted = PolicyOverridesOf(R"({"gradualDeployment":)" + c.gradual + "}");
    const std::string use = c.expected.empty() ? "false" : "true";
    // The member sits between fileTypesOverridesUse and gradualDeploymentUse because the output
    // keys are sorted.
    const std::string member = c.expected.empty() ? "" : R"(,"gradualDeployment":)" + c.expected;
    EXPECT_EQ(converted, R"({"additionalSettingsUse":false,"fileTypesOverridesUse":false)" + member +
                             R"(,"gradualDeploymentUse":)" + use + "}")
        << c.name;
  }
}

// A selected-objects list becomes an object keyed by position, its keys
// sorted bytewise.
TEST_F(ConvertTest, SelectedObjectsKeysSortBytewise) {
  std::string array;
  // Builds the text "0,1,...,11".
  for (int i = 0; i < 12; ++i) array += (i ? "," : "") + std::to_string(i);
  const std::string converted =
      PolicyOverridesOf(R"({"gradualDeployment":{"deploymentStates":{"detect":{"selectedObjects":[)" + array + "]}}}}");
  // "10" and "11" sort before "2" because the keys compare byte by byte.
  EXPECT_EQ(At(converted, {"gradualDeployment", "deploymentStates", "detect"}),
            R"({"0":0,"1":1,"10":10,"11":11,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9})");
}

TEST_F(ConvertTest, AdditionalSettings) {
  struct Case {
    std::string name;
    std::string settings;
    std::string expected;  // "" when absent
  } cases[] = {
      {"empty advanced settings left out", R"({"advancedSettings":{},"sanitizedFileSettings":{"k":1},"other":{"z":1}})",
       R"({"sanitizedFileSettings":{"k":1}})"},
      {"both", R"({"advancedSettings":{"b":"<x>"},"sanitizedFileSettings":{"k":[1]}})",
       R"({"advancedSettings":{"b":"\u003cx\u003e"},"sanitizedFileSettings":{"k":[1]}})"},
      {"neither has members", R"({"advancedSettings":{},"sanitizedFileSettings":[1]})", ""},
      {"not an object", R"("x")", ""},
  };
  for (const auto& c : cases) {
    const std::string converted = PolicyOverridesOf(R"({"additionalSettings":)" + c.settings + "}");
    const std::string use = c.expected.empty() ? "false" : "true";
    // The member goes first because "additionalSettings" sorts before "additionalSettingsUse".
    const std::string member = c.expected.empty() ? "" : R"("additionalSettings":)" + c.expected + ",";
    EXPECT_EQ(converted, "{" + member + R"("additionalSettingsUse":)" + use +
                             R"(,"fileTypesOverridesUse":false,"gradualDeploymentUse":false})")
        << c.name;
  }
}

TEST_F(ConvertTest, ProfileOverrides) {
  struct Case {
    std::string name;
    std::string profile;
    std::string expected;
  } cases[] = {
      {"unmanaged fields", R"({"unManagedGwFields":{"data":{"b":2,"a":{"c":1.0}},"x":1},"y":2})",
       R"({"data":{"a":{"c":1},"b":2},"profileOverridesUse":true})"},
      {"empty fields", R"({"unManagedGwFields":{"data":{}}})", R"({"data":{},"profileOverridesUse":true})"},
      {"fields not an object", R"({"unManagedGwFields":{"data":[1]}})", R"({"profileOverridesUse":false})"},
      {"no fields", R"({"profileOverrides":{"profileOverridesUse":false}})", R"({"profileOverridesUse":false})"},
  };
  for (const auto& c : cases) {
    auto [out, err] = collector::ConvertJsonFormat(Report("{}", c.profile), process_.paths());
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(At(out, {"data", "profileOverrides"}), c.expected) << c.name;
  }
}

TEST_F(ConvertTest, EmptyReportFails) {
  // An empty report is an error with empty output, logged by the policy converter, which runs
  // first.
  auto [out, err] = collector::ConvertJsonFormat("", process_.paths());
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Logged("caller=convertPolicyOverrides error=\"failed to replace policyOverrides value: "));
}

// The profile's replacement fails the same way under its own name: here the
// policy's member comes first and is replaced, while the search for the
// profile's member meets the broken rest of the data object.
TEST_F(ConvertTest, ProfileReplacementFailureIsLoggedByItsConverter) {
  // The text is broken after the policy's member, so only the profile's replacement fails.
  auto [out, err] = collector::ConvertJsonFormat(R"({"data":{"policyOverrides":{},"x":[}})", process_.paths());
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(Logged("failed to replace policyOverrides value: "));
  EXPECT_TRUE(Logged("caller=convertProfileOverrides error=\"failed to replace profileOverrides value: "));
}

// Each missing part is a debug record of its own converter, naming the part.
TEST_F(ConvertTest, MissingPartsAreLoggedByTheirConverters) {
  // The first call gives empty deploymentStates and empty additionalSettings, producing the five
  // path records. The second call gives neither object, producing the last two records. The
  // converted results are discarded because only the records matter.
  static_cast<void>(PolicyOverridesOf(R"({"gradualDeployment":{"deploymentStates":{}},"additionalSettings":{}})"));
  static_cast<void>(PolicyOverridesOf("{}"));
  std::vector<std::string> records;
  for (const auto& line : sink_->Lines()) {
    const std::string record = testing_support::WithoutTimestamp(line);
    // Filtering on "found in" keeps just the missing-part records, in the order they were logged.
    if (record.find("found in") != std::string::npos) records.push_back(record);
  }
  EXPECT_EQ(
      records,
      (std::vector<std::string>{
          R"(level=debug caller=convertArrayToObject msg="no array object found in the given path: deploymentStates:accordingToProfile:selectedObjects")",
          R"(level=debug caller=convertArrayToObject msg="no array object found in the given path: deploymentStates:detect:selectedObjects")",
          R"(level=debug caller=convertArrayToObject msg="no array object found in the given path: deploymentStates:noProtection:selectedObjects")",
          R"(level=debug caller=cleanEmptyObject msg="no object found in the given path: advancedSettings")",
          R"(level=debug caller=cleanEmptyObject msg="no object found in the given path: sanitizedFileSettings")",
          R"(level=debug caller=convertGradualDeploymentObject msg="no gradualDeployment object found in policyData")",
          R"(level=debug caller=convertAdditionalSettingsObject msg="no additionalSettings object found in policyData")",
      }));
}

}  // namespace
