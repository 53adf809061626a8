/*
 * Tests how profile data is assembled from the state directory. The current policy and profile
 * uids come from local.SimplifiedThreatPolicy.json and their user overrides from
 * local.dynamic_overrides.json. A template comes from the updates directory, and settings defaults
 * are merged through a small JavaScript merge script. The fixture writes every input into a
 * temporary gateway tree, with a configuration whose versions equal kVersions. FakeRunner and
 * FakeCks stand in for external commands and for the identifier source, and can record the order
 * in which a load uses them. Tests check the JSON, profile name, file name, signed report, log
 * records and the error of each step.
 */
#include "policy/veridane_policy_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/report.h"
#include "config/config.h"
#include "policy/policy.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::CaptureSink;
using testing_support::ProcessState;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// A deep merge of objects in which the overrides win; enough to see which
// documents were merged in which roles.
constexpr char kMergeScript[] = R"(
function merge(a, b) {
  if (typeof a !== 'object' || a === null || Array.isArray(a) ||
      typeof b !== 'object' || b === null || Array.isArray(b)) return b;
  for (var k in b) a[k] = merge(a[k], b[k]);
  return a;
}
var EntryPoint = { getFullDynamicContent: function (base, overrides) {
  return JSON.stringify(merge(JSON.parse(base), JSON.parse(overrides)));
} };
)";

// Override for uid prof: it names the template tmpl and sets a lower-case profile name that the
// load title-cases to My Profile-Name.
constexpr char kProfileObject[] = R"({"targetObjId":"prof","userOverride":{"metaInfo":{"templateName":"tmpl"},
  "data":{"simplified_tp_dc":{"data":{"profileName":"my profile-name"}}}}})";
// Override for uid pol. fromPolicy holds < and &, so records and merged output show how they are
// escaped. cleanedFileSuffix is expected to reach the profile as cleaned_txt.
constexpr char kPolicyObject[] = R"({"targetObjId":"pol","userOverride":{"fromPolicy":"<p&>",
  "data":{"simplified_tp_dc":{"data":{"additionalSettings":{"sanitizedFileSettings":{"cleanedFileSuffix":"mine"}}}}}}})";

// The settings overrides write the TeX activation flag through these entries.
policy::URLResolverMap KeyMap() {
  // Only Path is set on each entry; every other field keeps its default.
  policy::URLResolverMap map;
  map["profile_tex_enabled"].Path = "data/simplified_tp_dc/data/texEnabled";
  map["policy_tex_activation_reason"].Path = "data/simplified_tp_dc/data/texReason";
  return map;
}

// The comma goes before each element after the first, because only then is out longer than "[".
// For example, {"x","y"} gives [x,y] and an empty vector gives [].
std::string Overrides(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (const auto& e : elements) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// The name is inserted without escaping, so a name holding a quote would make the template invalid
// JSON.
std::string Template(const std::string& profile_name) {
  return R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":[],"profileName":")" + profile_name + R"("}}}})";
}

// The programs a load ran, in the order it ran them.
using Ran = std::vector<std::string>;

// Records every command line and, when ran is set, the last argument as that run's mark. Every run
// answers the same fixed output with no error.
class FakeRunner : public utils::CommandRunner {
 public:
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    if (ran != nullptr) ran->push_back(argv.back());
    return {"R81.20", {}};
  }
  std::vector<std::vector<std::string>> calls;
  Ran* ran = nullptr;
};

// Answers the list given at construction, with nullopt meaning no list. It counts each call and
// marks ck_list in ran.
class FakeCks : public collector::CkSource {
 public:
  explicit FakeCks(std::optional<std::string> cks) : cks_(std::move(cks)) {}
  std::optional<std::string> GetCks() override {
    ++calls;
    if (ran != nullptr) ran->push_back("ck_list");
    return cks_;
  }
  int calls = 0;
  Ran* ran = nullptr;

 private:
  std::optional<std::string> cks_;
};

// The configured versions, all the same as the fixture's management side.
const policy::VersionInputs kVersions{
    .ProfileVersion = "1.0", .PolicyVersion = "1.0", .MtVersion = "1.0", .GwApiVer = "1.0", .VexalTakeNum = ""};

class VeridanePolicyData : public ::testing::Test {
 protected:
  // Installs a configuration with versions equal to kVersions and the signing key the report test
  // looks for. Then it writes each file a load reads: merge script, file-type base, settings
  // defaults copied from test data, a fallback template, the tmpl template, uids pointing to pol
  // and prof, and overrides for both.
  void SetUp() override {
    auto conf = std::make_unique<config::Configuration>();
    conf->ConfigFile.ProfileVersion = "1.0";
    conf->ConfigFile.PolicyVersion = "1.0";
    conf->ConfigFile.MtVersion = "1.0";
    conf->ConfigFile.ReportSigningKey = "configured-key";
    conf->GwApiVer = "1.0";
    // An empty update-package table; without it the ordering test sees the load skip its last
    // command.
    conf->ZmUpdatePackages = utils::ZmUpdatePackages{};
    config::SetConfiguration(std::move(conf));

    WriteFile(gw_.Sub("bin/mdc_obj_ops.bundle.js"), kMergeScript);
    WriteFile(gw_.Sub("conf/vtp_file_types.json"), R"({"data":{"simplified_tp_dc":{"data":{}}}})");
    WriteFile(
        gw_.Sub("conf/settings_policy_defaults.json"),
        testing_support::ReadFile(std::string(HALVARD_TEST_DATA_DIR) + "/policy/veridane_settings_defaults.json"));
    WriteFile(gw_.Sub("conf/template.json"), Template("fallback"));
    WriteFile(gw_.Sub("upd/tmpl.json"), Template("from template"));
    WriteFile(state_ + "/local.SimplifiedThreatPolicy.json",
              R"([{"objId":"pol","threatPreventionMainProfile":"prof"}])");
    SetOverrides({kProfileObject, kPolicyObject});
  }
  void SetOverrides(const std::vector<std::string>& elements) {
    WriteFile(state_ + "/local.dynamic_overrides.json", Overrides(elements));
  }

  // Runs a load with the fixture's runner and identifier source; only the updates directory varies
  // between callers.
  utils::Result<policy::VeridanePolicyData> Assemble(const std::string& updates_dir) {
    return policy::GetVeridanePolicyData(state_, updates_dir, KeyMap(), process_.paths(), kVersions, {&runner_, &cks_});
  }

  // Every captured line containing part, in logged order, across all loads the test has run so
  // far.
  std::vector<std::string> LinesWith(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  ProcessState process_;
  const TempDir& gw_ = process_.gw();
  std::string state_ = gw_.Sub("state");
  // Kept with a trailing slash because the directory and the template name are joined by plain
  // concatenation. For example, opt/upd plus base gives opt/updbase.json.
  std::string updates_ = gw_.Sub("upd") + "/";
  std::shared_ptr<CaptureSink> sink_ = process_.sink();
  FakeRunner runner_;
  // The report test signs this same list itself and looks for the HMAC of its entry "0" in the
  // report.
  FakeCks cks_{"b,a"};
};

TEST_F(VeridanePolicyData, AssemblesProfileNameFileNameAndReport) {
  auto [data, err] = Assemble(updates_);
  ASSERT_FALSE(err) << err.message();
  // The user override wins over the template.
  EXPECT_NE(data.json_data.find(R"("profileName":"my profile-name")"), std::string::npos) << data.json_data;
  // The settings policy (defaults under the policy override) and the key map
  // reach the profile.
  EXPECT_NE(data.json_data.find(R"("cleaned_txt":"mine")"), std::string::npos) << data.json_data;
  EXPECT_NE(data.json_data.find(R"("texEnabled":true)"), std::string::npos) << data.json_data;
  // The file name is the template name plus .json, without the directory.
  EXPECT_EQ(data.profile_file_name, "tmpl.json");
  EXPECT_EQ(data.profile_name, "My Profile-Name");

  // The report carries the title-cased name and is signed with the
  // configured key, not the built-in default.
  auto signed_cks = collector::GetCKsList(cks_, "configured-key");
  ASSERT_FALSE(signed_cks.error);
  EXPECT_NE(data.diag_json_data.find("My Profile-Name"), std::string::npos) << data.diag_json_data;
  EXPECT_NE(data.diag_json_data.find(signed_cks.value.at("0").CKHmac), std::string::npos) << data.diag_json_data;

  // Debug records: the user override whole and compact, the merge cut short.
  ASSERT_EQ(LinesWith("userOverrideData=").size(), 1u);
  ASSERT_EQ(LinesWith("MergeJson=").size(), 1u);
  EXPECT_NE(LinesWith("MergeJson=")[0].find(" ..."), std::string::npos) << LinesWith("MergeJson=")[0];
  ASSERT_EQ(LinesWith("userOverridesJSON=").size(), 1u);
  // u003cp is the < of <p&> after escaping, so the compact record holds escaped JSON.
  EXPECT_NE(LinesWith("userOverridesJSON=")[0].find("u003cp"), std::string::npos) << LinesWith("userOverridesJSON=")[0];
}

// The template path is the updates directory, plus templateName, plus .json. A missing or
// non-string templateName falls back to conf/template.json with no file name, but the profile name
// still comes from the override. An empty updates directory means veridanePolicyDir, and a name
// that leads out of the directory is refused.
TEST_F(VeridanePolicyData, ChoosesTheTemplate) {
  WriteFile(gw_.Sub("opt/updbase.json"), Template("joined"));
  struct Case {
    const char* what;
    std::string updates_dir;
    std::string template_name;  // raw JSON value; empty: no templateName
    std::string profile_name;   // expected; empty: an error is expected
    std::string file_name;
    std::string error_part;
  } cases[] = {
      {"named", updates_, R"("tmpl")", "My Profile-Name", "tmpl.json", ""},
      {"joined without separator", gw_.Sub("opt/upd"), R"("base")", "My Profile-Name", "base.json", ""},
      {"missing name", updates_, "", "My Profile-Name", "", ""},
      {"name not a string", updates_, "5", "My Profile-Name", "", ""},
      {"default updates dir", "", R"("base")", "", "",
       "open " + policy::veridanePolicyDir(process_.paths()) + "base.json: no such file or directory"},
      {"missing template", updates_, R"("nope")", "", "", "nope.json: no such file or directory"},
      {"template outside", updates_, R"("../conf/template")", "", "", "invalid profile template name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty template_name leaves metaInfo without templateName. Otherwise the raw JSON is
    // placed as is, so "5" yields a number.
    const std::string meta = c.template_name.empty() ? "{}" : R"({"templateName":)" + c.template_name + "}";
    SetOverrides({R"({"targetObjId":"prof","userOverride":{"metaInfo":)" + meta +
                      R"(,"data":{"simplified_tp_dc":{"data":{"profileName":"my profile-name"}}}}})",
                  kPolicyObject});
    auto [data, err] = Assemble(c.updates_dir);
    // Only part of the message is checked, because it may hold a full path; no JSON may come back.
    if (!c.error_part.empty()) {
      EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
      EXPECT_EQ(data.json_data, "");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(data.profile_name, c.profile_name);
    EXPECT_EQ(data.profile_file_name, c.file_name);
  }
  // The fallback template itself, without a name from the override.
  SetOverrides({R"({"targetObjId":"prof","userOverride":{}})", kPolicyObject});
  auto [data, err] = Assemble(updates_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(data.profile_name, "Fallback");
}

// Each lookup takes the first element whose field is a string, skipping numbers, nulls and null
// elements; an empty string counts. In the first case, "p1" wins over "p2" and the policy uid is
// "". An empty array or null gives a not-found error, and a non-array or a scalar element fails
// decoding for both lookups.
TEST_F(VeridanePolicyData, FindsTheCurrentUids) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::string profile_uid;  // expected, when profile_error is empty
    std::string profile_error;
    std::string policy_uid;
    std::string policy_error;
  } cases[] = {
      {"first string wins", R"([{"threatPreventionMainProfile":5,"objId":null},null,
         {"threatPreventionMainProfile":"p1","objId":""},{"threatPreventionMainProfile":"p2","objId":"x"}])",
       "p1", "", "", ""},
      {"empty array", "[]", "",
       "failed to extract threatPreventionMainProfile value from local.SimplifiedPolicyFileName.json", "",
       "failed to extract policy value from local.SimplifiedPolicyFileName.json"},
      {"null document", "null", "", "failed to extract threatPreventionMainProfile value", "",
       "failed to extract policy"},
      {"not an array", R"({"objId":"x"})", "", "json: cannot unmarshal", "", "json: cannot unmarshal"},
      {"scalar element", R"([{"objId":"x","threatPreventionMainProfile":"p"},1])", "", "json: cannot unmarshal", "",
       "json: cannot unmarshal"},
      {"not JSON", "[", "", "unexpected end of JSON input", "", "unexpected end of JSON input"},
      {"missing file", std::nullopt, "", "no such file or directory", "", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites or removes the shared uid file; SetUp writes it again for the next
    // test.
    const std::string path = state_ + "/local.SimplifiedThreatPolicy.json";
    if (c.file) {
      WriteFile(path, *c.file);
    } else {
      std::filesystem::remove(path);
    }
    auto profile = policy::getCurrentProfileUid(state_);
    auto policy_uid = policy::getCurrentPolicyUid(state_);
    if (c.profile_error.empty()) {
      EXPECT_FALSE(profile.error) << profile.error.message();
      EXPECT_EQ(profile.value, c.profile_uid);
    } else {
      EXPECT_NE(profile.error.message().find(c.profile_error), std::string::npos) << profile.error.message();
    }
    if (c.policy_error.empty()) {
      EXPECT_FALSE(policy_uid.error) << policy_uid.error.message();
      EXPECT_EQ(policy_uid.value, c.policy_uid);
    } else {
      EXPECT_NE(policy_uid.error.message().find(c.policy_error), std::string::npos) << policy_uid.error.message();
    }
  }
}

// The first override whose targetObjId equals the uid exactly, letter case included, is taken. One
// element may serve as both profile and policy, and an empty policy uid matches an empty
// targetObjId. A missing object, a missing uid or an object without userOverride fails the whole
// load.
TEST_F(VeridanePolicyData, SelectsOverrideObjects) {
  struct Case {
    const char* what;
    std::string uids;  // local.SimplifiedThreatPolicy.json
    std::vector<std::string> overrides;
    std::string profile_name;  // expected; empty: the error below
    std::string error;
  } cases[] = {
      {"first of duplicates",
       R"([{"objId":"pol","threatPreventionMainProfile":"prof"}])",
       {R"({"targetObjId":"prof","userOverride":{"data":{"simplified_tp_dc":{"data":{"profileName":"first"}}}}})",
        R"({"targetObjId":"prof","userOverride":{"data":{"simplified_tp_dc":{"data":{"profileName":"second"}}}}})",
        kPolicyObject},
       "First",
       ""},
      {"one element for both",
       R"([{"objId":"same","threatPreventionMainProfile":"same"}])",
       {R"({"targetObjId":"same","userOverride":{}})"},
       "Fallback",
       ""},
      {"empty policy uid",
       R"([{"objId":"","threatPreventionMainProfile":"prof"}])",
       {kProfileObject, R"({"targetObjId":"","userOverride":{}})"},
       "My Profile-Name",
       ""},
      {"case matters",
       R"([{"objId":"pol","threatPreventionMainProfile":"prof"}])",
       {R"({"targetObjId":"PROF","userOverride":{}})", kPolicyObject},
       "",
       "profile uid does not exists in /local.dynamic_overrides.json"},
      {"no policy object",
       R"([{"objId":"pol","threatPreventionMainProfile":"prof"}])",
       {kProfileObject},
       "",
       "policy uid does not exists in /local.dynamic_overrides.json"},
      {"no policy uid",
       R"([{"threatPreventionMainProfile":"prof"}])",
       {kProfileObject, kPolicyObject},
       "",
       "failed to extract policy value from local.SimplifiedPolicyFileName.json"},
      {"profile without user override",
       R"([{"objId":"pol","threatPreventionMainProfile":"prof"}])",
       {R"({"targetObjId":"prof"})", kPolicyObject},
       "",
       "could not find userOverride key inside Obj"},
      {"policy without user override",
       R"([{"objId":"pol","threatPreventionMainProfile":"prof"}])",
       {kProfileObject, R"({"targetObjId":"pol"})"},
       "",
       "could not find userOverride key inside Obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(state_ + "/local.SimplifiedThreatPolicy.json", c.uids);
    SetOverrides(c.overrides);
    auto [data, err] = Assemble(updates_);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      // Concatenating all four fields checks in one comparison that each of them is empty.
      EXPECT_EQ(data.json_data + data.profile_name + data.profile_file_name + data.diag_json_data, "");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(data.profile_name, c.profile_name);
  }
}

// The defaults are merged under the first pol override, so the later duplicate's "late" must not
// appear. fromPolicy stays unescaped beside fromDefaults from the defaults file.
TEST_F(VeridanePolicyData, SettingsPolicyUsesTheFirstDuplicate) {
  SetOverrides({kProfileObject, kPolicyObject, R"({"targetObjId":"pol","userOverride":{"fromPolicy":"late"}})"});
  auto [merged, err] = policy::getSettingsPolicy(state_, process_.paths());
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(merged.find(R"("fromDefaults":1,"fromPolicy":"<p&>")"), std::string::npos) << merged;
}

// Failures at different steps clear every field of the result rather than leaving partial data
// behind.
TEST_F(VeridanePolicyData, LaterFailuresEmptyEveryResult) {
  struct Case {
    const char* what;
    std::string state_dir;
    std::string template_text;  // empty: the usual
    bool remove_defaults;
    std::string error_part;
  } cases[] = {
      {"empty state dir", "", "", false, "stateDir can't be empty"},
      {"no profile name", state_, R"({"data":{"simplified_tp_dc":{"data":{"fileTypes":[]}}}})", false, ""},
      {"no settings defaults", state_, "", true, "settings_policy_defaults.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This override sets no profileName, so the template decides the name; the custom text drops
    // profileName to make the name lookup fail.
    WriteFile(gw_.Sub("upd/tmpl.json"), c.template_text.empty() ? Template("t") : c.template_text);
    // The removal persists across cases; this case is listed last, so no other case needs the
    // file.
    if (c.remove_defaults) std::filesystem::remove(gw_.Sub("conf/settings_policy_defaults.json"));
    SetOverrides({R"({"targetObjId":"prof","userOverride":{"metaInfo":{"templateName":"tmpl"}}})", kPolicyObject});
    auto [data, err] =
        policy::GetVeridanePolicyData(c.state_dir, updates_, KeyMap(), process_.paths(), kVersions, {&runner_, &cks_});
    const std::string want = c.error_part.empty() ? "could not retrieve profile name" : c.error_part;
    EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
    EXPECT_EQ(data.json_data + data.profile_name + data.profile_file_name + data.diag_json_data, "");
  }
}

// Without an identifier list the report step fails. The failure is logged once and leaves
// diag_json_data empty, while the load itself still succeeds.
TEST_F(VeridanePolicyData, FailingReportLeavesTheLoadSuccessful) {
  FakeCks none(std::nullopt);
  auto [data, err] =
      policy::GetVeridanePolicyData(state_, updates_, KeyMap(), process_.paths(), kVersions, {&runner_, &none});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(data.profile_name, "My Profile-Name");
  EXPECT_EQ(data.diag_json_data, "");
  const auto records = LinesWith("failed to load collector data ");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("could not find CK on gw"), std::string::npos) << records[0];
}

// A load runs the programs its steps run, in their order, on its own path
// only: one that fails before a program needs it never starts it, and the
// command records stand where the load asks for each answer.
TEST_F(VeridanePolicyData, RunsEachProgramWhereItsStepDoesAndOnlyOnItsPath) {
  // FakeRunner marks a run by its last argument, and for the version query that argument is this
  // whole command line.
  const std::string version = "$ZMDIR/bin/zmprod_util ZMPROD_GetVerText zmshared";
  struct Case {
    const char* what;
    std::string profile_version;  // configured; empty: as the management's
    bool merge_script = true;
    bool bundle_table = true;
    std::optional<std::string> cks = "b,a";
    std::string error_part;  // empty: the load succeeds
    Ran ran;
    std::vector<std::string> records;  // the marks below, in the order logged
  };
  // A configured version that does not parse stops the load before any program runs. A newer major
  // version is no load error. A missing merge script stops the load after the first version query.
  // Without the package table or the identifier list the load succeeds, but the second query never
  // runs.
  const Case cases[] = {
      {"whole load",
       "",
       true,
       true,
       "b,a",
       "",
       {version, "ck_list", version},
       {"executing command: ", "gwVer: ", "MergeJson=", "mergedPolicy=", "executing command: "}},
      {"configured version unreadable", "1.x", true, true, "b,a", "parsing \"x\": invalid syntax", {}, {}},
      {"major version failure",
       "2.0",
       true,
       true,
       "b,a",
       "",
       {version, "ck_list", version},
       {"executing command: ", "gwVer: ", "MergeJson=", "mergedPolicy=", "executing command: "}},
      {"failed merge", "", false, true, "b,a", "mdc_obj_ops.bundle.js", {version}, {"executing command: ", "gwVer: "}},
      {"no update-bundle table",
       "",
       true,
       false,
       "b,a",
       "",
       {version, "ck_list"},
       {"executing command: ", "gwVer: ", "MergeJson=", "mergedPolicy="}},
      {"no identifier list",
       "",
       true,
       true,
       std::nullopt,
       "",
       {version, "ck_list"},
       {"executing command: ", "gwVer: ", "MergeJson=", "mergedPolicy="}},
  };
  // Read once, so cases that deleted the script can write it back.
  const std::string script = testing_support::ReadFile(gw_.Sub("bin/mdc_obj_ops.bundle.js"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.merge_script) {
      WriteFile(gw_.Sub("bin/mdc_obj_ops.bundle.js"), script);
    } else {
      std::filesystem::remove(gw_.Sub("bin/mdc_obj_ops.bundle.js"));
    }
    // Copies the current configuration and changes only the package table, so every case keeps the
    // fixture's versions and key.
    auto conf = std::make_unique<config::Configuration>(config::Conf());
    conf->ZmUpdatePackages = c.bundle_table ? std::optional(utils::ZmUpdatePackages{}) : std::nullopt;
    config::SetConfiguration(std::move(conf));
    Ran ran;
    FakeRunner runner;
    runner.ran = &ran;
    FakeCks cks(c.cks);
    cks.ran = &ran;
    policy::VersionInputs in = kVersions;
    if (!c.profile_version.empty()) in.ProfileVersion = c.profile_version;
    // Only lines logged after this point belong to the current case.
    const size_t from = sink_->Lines().size();
    testing::internal::CaptureStdout();
    auto [data, err] = policy::GetVeridanePolicyData(state_, updates_, KeyMap(), process_.paths(), in, {&runner, &cks});
    testing::internal::GetCapturedStdout();

    if (c.error_part.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(data.profile_name, "My Profile-Name");
    } else {
      EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
    }
    EXPECT_EQ(ran, c.ran);
    std::vector<std::string> records;
    const auto lines = sink_->Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      // A line carrying several marks adds them in this fixed mark order.
      for (const char* mark : {"executing command: ", "gwVer: ", "MergeJson=", "mergedPolicy="}) {
        if (lines[i].find(mark) != std::string::npos) records.push_back(mark);
      }
    }
    EXPECT_EQ(records, c.records);
  }
}

// The settings defaults are read ahead, but a load that fails before it
// needs them answers at once: here the defaults are a pipe that no one
// writes, so a read of them never ends until the test writes it.
TEST_F(VeridanePolicyData, ALoadThatFailsFirstDoesNotWaitForTheDefaultsReadAhead) {
  const std::string defaults = gw_.Sub("conf/settings_policy_defaults.json");
  const std::string text = testing_support::ReadFile(defaults);
  std::filesystem::remove(defaults);
  // Opening a FIFO for reading blocks until a writer opens it, so a load that waits on the
  // defaults cannot return.
  ASSERT_EQ(mkfifo(defaults.c_str(), 0600), 0);
  policy::VersionInputs in = kVersions;
  in.ProfileVersion = "1.x";
  // Runs on its own thread, so the test can give up after ten seconds instead of hanging.
  auto load = std::async(std::launch::async, [&] {
    return policy::GetVeridanePolicyData(state_, updates_, KeyMap(), process_.paths(), in, {&runner_, &cks_});
  });
  const bool answered = load.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Lets the read end, answered or not.
  {
    // Opening the pipe for writing releases any blocked reader, so the load and any read-ahead can
    // finish before the future is waited on or destroyed.
    std::ofstream pipe(defaults);
    pipe << text;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(load.get().error.message(), "parsing \"x\": invalid syntax");
  // The version parse fails before any program is run.
  EXPECT_TRUE(runner_.calls.empty());

  // The next load finds the defaults as usual.
  std::filesystem::remove(defaults);
  WriteFile(defaults, text);
  auto [data, err] = Assemble(updates_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(data.profile_name, "My Profile-Name");
}

// Only the first letter of each word changes, to its title form, and the rest is kept: "mIXED"
// becomes "MIXED". A hyphen starts a new word but an underscore or digit does not, so
// "strict_mode" keeps its lower-case m.
TEST(VeridaneTitleCase, MapsWordStartsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"my profile-name", "My Profile-Name"},
      {"strict_mode 2", "Strict_mode 2"},
      {"default profile", "Default Profile"},
      {"mIXED cASE", "MIXED CASE"},
      {"x1y 2z", "X1y 2z"},
      {"", ""},
      {"\xc3\xa9t\xc3\xa9 a", "\xc3\x89t\xc3\xa9 A"},  // é begins a word
      {"a\xc2\xa0"
       "b",
       "A\xc2\xa0"
       "B"},  // no-break space separates
      {"a\xe2\x80\x94"
       "b",
       "A\xe2\x80\x94"
       "b"},  // an em dash does not
      {"\xc7\x86"
       "a",
       "\xc7\x85"
       "a"},  // dž has a title form of its own
      {"\xe1\x83\x90"
       "b",
       "\xe1\x83\x90"
       "b"},  // Georgian is its own title case
      {"\xff"
       "a b",
       "\xff"
       "a B"},                   // an invalid byte is kept
      {"a\\u00e9", "A\\U00e9"},  // escapes stay as written
  };
  for (const auto& c : cases) EXPECT_EQ(policy::TitleCase(c.in), c.want) << c.in;
}

// The case tables are the library's own, so these hold on every host, with
// or without a UTF-8 locale (the process here runs in the "C" locale).
TEST(VeridaneTitleCase, NonAsciiLettersIndependentOfTheLocale) {
  struct Case {
    const char* in;
    const char* want;
    const char* note;
  } cases[] = {
      {"\u00e9cole \u00fcber", "\u00c9cole \u00dcber", "Latin-1"},
      {"\u0142\u00f3d\u017a", "\u0141\u00f3d\u017a", "Latin Extended-A, rest unchanged"},
      {"\u00df x", "\u00df X", "sharp s has no single-letter title form"},
      {"\u01c4 \u01c5 \u01c6 \u01c9 \u01cc \u01f3", "\u01c5 \u01c5 \u01c5 \u01c8 \u01cb \u01f2",
       "digraphs take their title form"},
      {"\u0131 \u017f", "I S", "dotless i and long s"},
      {"\u03c9\u03c1\u03b1 \u1fb3", "\u03a9\u03c1\u03b1 \u1fbc", "Greek"},
      {"\u044f\u0431\u043b\u043e\u043a\u043e", "\u042f\u0431\u043b\u043e\u043a\u043e", "Cyrillic"},
      {"\u0561\u0562", "\u0531\u0562", "Armenian"},
      {"\u10d0\u10d1 \u10e0", "\u10d0\u10d1 \u10e0", "Georgian is its own title case"},
      {"\uab70\u13a0", "\u13a0\u13a0", "Cherokee small letter"},
      {"\U00010428x", "\U00010400x", "Deseret, beyond the BMP"},
      {"\ufb01x \u4e2d\u6587", "\ufb01x \u4e2d\u6587", "no simple title form: unchanged"},
      {"\u00e9\u3000\u00e9\u2014\u00e9", "\u00c9\u3000\u00c9\u2014\u00e9",
       "ideographic space separates, em dash does not"},
  };
  // The note names the failing case, since the strings themselves may not print readably.
  for (const Case& c : cases) EXPECT_EQ(policy::TitleCase(c.in), c.want) << c.note;
}

// What the version checks found goes back to the reload even when a later
// step fails the assembly.
TEST_F(VeridanePolicyData, VersionFindingsOutliveALaterFailure) {
  // Without the tmpl template the assembly fails, but only after the version checks have run.
  std::filesystem::remove(gw_.Sub("upd/tmpl.json"));
  policy::VersionInputs in = kVersions;
  in.ProfileVersion = "2.0";  // newer than the management's default 1.0.0
  auto [data, err] = policy::GetVeridanePolicyData(state_, updates_, KeyMap(), process_.paths(), in, {&runner_, &cks_});
  EXPECT_TRUE(err);
  EXPECT_EQ(data.json_data, "");
  EXPECT_TRUE(data.versions.version_failure);
  // rfind at position 0 checks that the notice begins with this text.
  EXPECT_EQ(data.versions.notice.rfind("Policy installation failed due to components incompatibility", 0), 0u)
      << data.versions.notice;
}

}  // namespace
