/*
 * Tests the policy version checks. checkVersion compares a gateway "major.minor" with another
 * component's version and returns a notice, a failure flag and error log lines. checkMgmtVersion
 * takes the other version from a user override object. checkTeVersion and checkTexVersion read
 * engine version files under the gateway tree, and runVersionChecks chains all of them. The
 * fixture shares one ProcessState, and Restart swaps in a fresh sink so each case's log assertions
 * see only its own lines. FakeRunner stands in for the command that reports the gateway release
 * and counts its calls, so tests can prove when the engine checks run.
 */
#include "policy/version_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::CaptureSink;
using testing_support::ProcessState;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Expected when the gateway's major is below the other version's major; every case using it also
// expects version_failure.
constexpr char kGatewayOlder[] =
    "Policy installation failed due to components incompatibility. Please refer to kb552092 to update the "
    "Selvane Threat Prevention package on the Gateway to the compatible version";
// Expected when the gateway's major is above the other's, including "-1.0" against "0.0", where
// the negative major still parses.
constexpr char kManagementOlder[] =
    "Policy installation failed due to components incompatibility. Please refer to kb552092 to update "
    "Selvane Threat Prevention package on Management server to the compatible version";
// checkTexVersion returns this text as its error, and runVersionChecks surfaces it as the notice.
constexpr char kRtfNotice[] =
    "Update your gateway to the latest version to enable RTF file sanitization. Please see kb552093 for more "
    "information";

// Builds the compatibility-mode notice; detail names the version kind and value, e.g. Notice(",
// api version 1.1"). The take number written in the text matches VexalTakeNum as set by Versions.
std::string Notice(const std::string& detail) {
  return "Selvane Threat Prevention works in compatibility mode (Gateway has Take77" + detail +
         "). Please refer to kb552092 to update the Selvane Threat Prevention package on the Gateway to the "
         "compatible version for a full set of functionality";
}

// Answers the gateway release; counts its calls.
class FakeRunner : public utils::CommandRunner {
 public:
  // fail does not suppress out: the runner returns the output together with an "exit status 1"
  // error.
  explicit FakeRunner(std::string out, bool fail = false) : out_(std::move(out)), fail_(fail) {}
  utils::Result<std::string> Run(const std::vector<std::string>&) override {
    // Tests assert on calls: exactly one release query per checkTexVersion, and none when
    // runVersionChecks stops on an error.
    ++calls;
    return {out_, fail_ ? utils::Error("exit status 1") : utils::Error()};
  }
  int calls = 0;

 private:
  std::string out_;
  bool fail_;
};

// An overrides object whose user override carries version (raw JSON).
std::map<std::string, nlohmann::json> WithVersion(const std::string& version) {
  // version is spliced in raw, so callers pass R"("1.0")" for a JSON string and "2.1" for a JSON
  // number.
  return {{"targetObjId", "u"},
          {"userOverride",
           nlohmann::json::parse(R"({"data":{"simplified_tp_dc":{"metaInfo":{"version":)" + version + "}}}}")}};
}

// The checks' inputs, with take 77 for the compatibility notice.
policy::VersionInputs Versions(const std::string& profile, const std::string& policy, const std::string& mt,
                               const std::string& gw_api, bool in_policy_inst = false) {
  // Each field is filled from its argument, e.g. GwApiVer from gw_api, except VexalTakeNum, which
  // is always "77".
  return {.ProfileVersion = profile,
          .PolicyVersion = policy,
          .MtVersion = mt,
          .GwApiVer = gw_api,
          .VexalTakeNum = "77",
          .InPolicyInst = in_policy_inst};
}

class VersionChecks : public ::testing::Test {
 protected:
  // The log lines that hold text.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::string AllLines() const {
    std::string all;
    for (const auto& line : sink_->Lines()) all += line;
    return all;
  }

  // process_ must stay declared before gw_ and sink_, because members initialize in declaration
  // order and both read from it.
  ProcessState process_;
  const TempDir& gw_ = process_.gw();
  std::shared_ptr<CaptureSink> sink_ = process_.sink();
};

TEST_F(VersionChecks, CompareFindsMessageAndFailure) {
  struct Case {
    policy::VerType type;
    const char* other;
    const char* gw;
    bool in_policy_inst;
    std::string want_msg;
    bool want_fail;
    std::vector<std::string> want_logs;
  };
  // Traced outcomes: a major mismatch fails whichever side is older, and the policy type logs
  // "Upgrade code is missing" only outside policy installation. A lower gateway minor gives a
  // notice with the gateway's value for profile and policy. For the API type it is the reverse: a
  // higher gateway minor gives a notice naming the other's value. A third component is ignored
  // ("1.2.9" equals "1.2"), a leading plus and zeros parse ("+1.02" is 1.2), and numbers beyond 32
  // bits compare correctly.
  const Case cases[] = {
      {policy::VerTypeProfile, "3.1", "2.0", false, kGatewayOlder, true, {"gwVerMajor < otherVerMajor"}},
      {policy::VerTypePolicy,
       "2.5",
       "3.0",
       false,
       kManagementOlder,
       true,
       {"gwVerMajor > otherVerMajor", "Upgrade code is missing"}},
      {policy::VerTypePolicy, "2.5", "3.0", true, kManagementOlder, true, {"gwVerMajor > otherVerMajor"}},
      {policy::VerTypeApi, "2.5", "3.0", false, kManagementOlder, true, {"gwVerMajor > otherVerMajor"}},
      {policy::VerTypeProfile,
       "1.4",
       "1.2",
       false,
       Notice(", internal version 1.2"),
       false,
       {"gwVerMinor < otherVerMinor"}},
      {policy::VerTypePolicy,
       "1.4.7",
       "1.2.3",
       false,
       Notice(", internal version 1.2.3"),
       false,
       {"gwVerMinor < otherVerMinor"}},
      {policy::VerTypeProfile, "1.1", "1.2", false, "", false, {"gwVerMinor > otherVerMinor"}},
      {policy::VerTypeApi, "1.1", "1.3", false, Notice(", api version 1.1"), false, {"gwVerMinor > otherVerMinor"}},
      {policy::VerTypeApi, "1.3", "1.1", false, "", false, {}},
      {policy::VerTypePolicy, "1.2.9", "1.2", false, "", false, {}},
      {policy::VerTypePolicy, "+1.02", "1.2", false, "", false, {}},
      // Beyond 32 bits, and still ordered.
      {policy::VerTypeProfile,
       "3000000000.1",
       "3000000000.0",
       false,
       Notice(", internal version 3000000000.0"),
       false,
       {"gwVerMinor < otherVerMinor"}},
      {policy::VerTypeProfile, "-1.0", "0.0", false, kManagementOlder, true, {"gwVerMajor > otherVerMajor"}},
  };
  for (const auto& c : cases) {
    // Restart returns a new sink, so the exact log count below covers this case alone.
    sink_ = process_.Restart();
    const std::string what = std::string(c.other) + " vs " + c.gw;
    // The compared versions come from the arguments; the inputs contribute only the
    // policy-installation flag and the take number.
    const auto [found, err] = policy::checkVersion(c.type, c.other, c.gw, Versions("", "", "", "", c.in_policy_inst));
    EXPECT_FALSE(err) << what;
    EXPECT_EQ(found.notice, c.want_msg) << what;
    EXPECT_EQ(found.version_failure, c.want_fail) << what;
    const auto lines = sink_->Lines();
    // The log lines must match exactly and in order: error level, checkVersion as caller, and the
    // listed text.
    ASSERT_EQ(lines.size(), c.want_logs.size()) << what << "\n" << AllLines();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("level=error"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("caller=checkVersion"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("error=\"" + c.want_logs[i] + "\""), std::string::npos) << lines[i];
    }
  }
}

// A parse error names the offending piece, e.g. "1" has no minor so "" is reported, and " 0" shows
// spaces are not trimmed. With "a.0" against "b.0" the error names "b", so the gateway version is
// parsed first.
TEST_F(VersionChecks, UnreadableVersionFailsBeforeAnyEffect) {
  struct Case {
    const char* other;
    const char* gw;
    std::string want_err;
  };
  const Case cases[] = {
      {"1.0", "1.x", R"(parsing "x": invalid syntax)"},
      {"a.0", "b.0", R"(parsing "b": invalid syntax)"},
      {"9.0", "1", R"(parsing "": invalid syntax)"},
      {"9", "1.0", R"(parsing "": invalid syntax)"},
      {"1. 0", "1.0", R"(parsing " 0": invalid syntax)"},
      {"1.0", "99999999999999999999.0", R"(parsing "99999999999999999999": value out of range)"},
      {"1.0", "+.0", R"(parsing "+": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const auto [found, err] = policy::checkVersion(policy::VerTypeProfile, c.other, c.gw, Versions("", "", "", ""));
    EXPECT_EQ(err.message(), c.want_err) << c.other << " vs " << c.gw;
    EXPECT_EQ(found.notice, "");
    EXPECT_FALSE(found.version_failure);
  }
  // No Restart runs in this test, so this single check proves no case logged anything.
  EXPECT_EQ(sink_->Lines().size(), 0u) << AllLines();
}

TEST_F(VersionChecks, ManagementVersionDefaultsToOneZeroZero) {
  struct Case {
    std::map<std::string, nlohmann::json> obj;
    const char* configured;
    bool want_fail;
  };
  // An override with the version under data.simplified_tp_dc.metaInfo.version is compared against
  // configured. A JSON number there, an empty override or a null override all expect no failure
  // against "1.0".
  const Case cases[] = {
      {WithVersion("2.1"), "1.0", false},  // a number is no version text
      {WithVersion(R"("10")"), "1.0", false},      {WithVersion(R"("10")"), "2.0", true},
      {WithVersion(R"("2.1")"), "1.0", true},      {{{"userOverride", nlohmann::json::object()}}, "1.0", false},
      {{{"userOverride", nullptr}}, "1.0", false},
  };
  const policy::VersionInputs in = Versions("", "", "", "");
  for (const auto& c : cases) {
    const auto [found, err] = policy::checkMgmtVersion(policy::VerTypeProfile, c.obj, c.configured, in);
    EXPECT_FALSE(err) << c.configured;
    EXPECT_EQ(found.version_failure, c.want_fail) << c.configured;
  }
  // A missing userOverride key is an error, unlike an empty or null override.
  EXPECT_EQ(policy::checkMgmtVersion(policy::VerTypeProfile, {{"targetObjId", "u"}}, "1.0", in).error.message(),
            "could not find userOverride key inside Obj");
  // An unreadable string version surfaces the same parse error as checkVersion.
  EXPECT_EQ(policy::checkMgmtVersion(policy::VerTypeProfile, WithVersion(R"("1.x")"), "1.0", in).error.message(),
            R"(parsing "x": invalid syntax)");
  // resolveMgmtVersion itself errors on a missing path, naming the path it looked for.
  EXPECT_EQ(policy::resolveMgmtVersion("{}").error.message(),
            "could not retrieve version (data->simplified_tp_dc->metaInfo->version)");
}

TEST_F(VersionChecks, TeVersionIsOnlyLogged) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string want_level;
    std::string want_text;
  };
  // A file whose ver is "58.0012.3" is logged as "58.0012": only the first dotted pair is kept,
  // and the leading zeros stay because it is logged as text.
  const Case cases[] = {
      {nullptr, "error", "Failed reading TE version configuration file: open "},
      {"[te]\nver=58.0012.3\n", "info", "TE version: 58.0012"},
      {"version 7", "error", "Error in parsing version string"},
  };
  for (const auto& c : cases) {
    // Removal runs first so a file left by the previous case cannot leak in; removing an absent
    // file just returns false.
    std::filesystem::remove(gw_.Sub("teCurrentPack/te_ver.ini"));
    if (c.content) WriteFile(gw_.Sub("teCurrentPack/te_ver.ini"), c.content);
    sink_ = process_.Restart();
    policy::checkTeVersion(process_.paths());
    const auto lines = sink_->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("level=" + c.want_level), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("checkTeVersion=\"" + c.want_text), std::string::npos) << lines.back();
    // A readable file adds one earlier line before the final one; a missing file logs only the
    // error.
    EXPECT_EQ(lines.size(), c.content ? 2u : 1u);
  }
}

// The engine version is the leftmost match of ([0-9]+)\.([0-9]+), each run
// taken whole; std::regex, which finds the same match, is the reference.
TEST(FirstDottedNumber, FindsTheLeftmostLongestMatch) {
  const std::regex pattern(R"(([0-9]+)\.([0-9]+))");
  // Checked against std::regex_search: "v58.0012.3" gives 58 and 0012, "1..2 3.4" gives 3 and 4,
  // and twenty digits are fine because the runs are kept as text. "\xff" is a separate literal
  // because a hex escape would otherwise swallow the following "9".
  const char* const texts[] = {
      "",
      "1",
      "1.",
      ".5",
      "1.2",
      "v58.0012.3",
      "12a.3 4.5",
      "1..2 3.4",
      "a1.b 12.34x",
      "007.08",
      "1.2.3",
      "x.1 2.",
      "99999999999999999999.1",
      "1\n.2 3\n4.5",
      "te 1,2 1.x 10.20",
      "\xff"
      "9.9\xfe",
  };
  for (const char* text : texts) {
    std::cmatch m;
    const bool want = std::regex_search(text, m, pattern);
    const auto got = policy::FirstDottedNumber(text);
    // Failure output brackets each text so empty and whitespace strings stay visible.
    ASSERT_EQ(got.has_value(), want) << "[" << text << "]";
    if (want) {
      EXPECT_EQ(got->first, m.str(1)) << "[" << text << "]";
      EXPECT_EQ(got->second, m.str(2)) << "[" << text << "]";
    }
  }
}

TEST_F(VersionChecks, TexEngineOfReleaseV47MayLackRtf) {
  struct Case {
    const char* release;
    bool release_fails;
    const char* content;  // nullptr: no file
    bool want_notice;
    std::string want_log;
  };
  // Only release V47 inspects conf/tex_engine_version, and whitespace around the release is
  // ignored. "Base", or an integer below 14 such as 13 or -3, returns the RTF notice. " 14\n"
  // parses despite spaces, and its raw content is logged. "13.5" or a missing file only logs. A
  // failed release query logs and returns nothing, even though its output reads V47.
  const Case cases[] = {
      {"V47\n", false, "Base\n", true, "TEX version is base. RTF will not be supported"},
      {" V47 ", false, "13", true, "TEX version is smaller than 14. RTF will not be supported"},
      {"V47", false, " 14\n", false, R"(content is:  14\n")"},
      {"V47", false, "-3", true, "TEX version is smaller than 14"},
      {"V47", false, "13.5", false, "Error parsing TEX version"},
      {"V47", false, nullptr, false, "Error reading TEX version file"},
      {"V48", false, "Base", false, "gwVer: V48"},
      {"V47", true, "Base", false, "Error in getting GW version"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(gw_.Sub("conf/tex_engine_version"));
    if (c.content) WriteFile(gw_.Sub("conf/tex_engine_version"), c.content);
    sink_ = process_.Restart();
    FakeRunner runner(c.release, c.release_fails);
    const utils::Error err = policy::checkTexVersion(process_.paths(), runner);
    EXPECT_EQ(runner.calls, 1);
    EXPECT_EQ(err.message(), c.want_notice ? kRtfNotice : "") << c.release << " " << (c.content ? c.content : "-");
    // Each case must log its expected text somewhere, not necessarily last.
    EXPECT_FALSE(LinesWith(c.want_log).empty()) << c.want_log << "\n" << AllLines();
    // Every record whose caller is checkTexVersion must carry its message under the
    // checkTexVersion key.
    for (const auto& line : LinesWith("caller=checkTexVersion")) {
      EXPECT_NE(line.find(" checkTexVersion="), std::string::npos) << line;
    }
  }
}

TEST_F(VersionChecks, StageSkipsAfterMajorMismatchAndEngineNoticeWinsLast) {
  const auto no_user_override = std::map<std::string, nlohmann::json>{{"targetObjId", "u"}};
  struct Passing {
    std::string name;
    policy::VersionInputs in;
    std::map<std::string, nlohmann::json> profile, policy;
    const char* release;
    std::string want_notice;
    bool want_fail;
  };
  // The checks run in order: profile, policy, then the API check, which uses MtVersion as the
  // gateway's version and GwApiVer as the other. A major mismatch stops the remaining version
  // checks, but the engine check still runs, since calls is 1 in every case. Each later notice or
  // failure message replaces the earlier one.
  const Passing passing[] = {
      // The policy object would fail the load if it were looked at.
      {"profile mismatch skips the rest", Versions("2.0", "1.0", "1.0", "9.0"), WithVersion(R"("3.1")"),
       no_user_override, "V46", kGatewayOlder, true},
      // A policy mismatch skips the API check, whose version is unreadable.
      {"policy mismatch skips the API check", Versions("1.0", "3.0", "1.0", "x"), WithVersion(R"("1.0")"),
       WithVersion(R"("2.5")"), "V46", kManagementOlder, true},
      {"API notice", Versions("1.0", "1.0", "1.3", "1.1"), WithVersion(R"("1.0")"), WithVersion(R"("1.0")"), "V46",
       Notice(", api version 1.1"), false},
      {"engine notice replaces the profile's", Versions("1.2", "1.0", "1.0", "1.0"), WithVersion(R"("1.4")"),
       WithVersion(R"("1.0")"), "V47", kRtfNotice, false},
      {"a later notice replaces an earlier one", Versions("1.2", "1.0", "1.3", "1.1"), WithVersion(R"("1.4")"),
       WithVersion(R"("1.0")"), "V46", Notice(", api version 1.1"), false},
      {"a notice before a failure is replaced", Versions("1.2", "3.0", "1.0", "1.0"), WithVersion(R"("1.4")"),
       WithVersion(R"("2.0")"), "V46", kManagementOlder, true},
  };
  // With "Base" in place, only a V47 release adds the RTF notice; V46 cases leave the
  // version-check outcome untouched.
  WriteFile(gw_.Sub("conf/tex_engine_version"), "Base");
  for (const auto& c : passing) {
    FakeRunner runner(c.release);
    const auto [found, err] = policy::runVersionChecks(c.profile, c.policy, c.in, process_.paths(), runner);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(found.notice, c.want_notice) << c.name;
    EXPECT_EQ(found.version_failure, c.want_fail) << c.name;
    EXPECT_EQ(runner.calls, 1) << c.name;
  }
  struct Failing {
    std::map<std::string, nlohmann::json> profile, policy;
    const char* profile_ver;
    const char* mt;
    std::string want_err;
  };
  // A missing userOverride in either object, an unreadable profile version or a dotless MtVersion
  // all come back as the error.
  const Failing failing[] = {
      {no_user_override, WithVersion(R"("1.0")"), "1.0", "1.0", "could not find userOverride key inside Obj"},
      {WithVersion(R"("1.0")"), no_user_override, "1.0", "1.0", "could not find userOverride key inside Obj"},
      {WithVersion(R"("1.0")"), WithVersion(R"("1.0")"), "1.x", "1.0", R"(parsing "x": invalid syntax)"},
      {WithVersion(R"("1.0")"), WithVersion(R"("1.0")"), "1.0", "1", R"(parsing "": invalid syntax)"},
  };
  for (const auto& c : failing) {
    FakeRunner runner("V47");
    const auto in = Versions(c.profile_ver, "1.0", c.mt, "1.0");
    EXPECT_EQ(policy::runVersionChecks(c.profile, c.policy, in, process_.paths(), runner).error.message(), c.want_err);
    EXPECT_EQ(runner.calls, 0) << "engine checks run only after the version checks passed";
  }
  {
    // What the checks found before one failed stays with the failure.
    FakeRunner runner("V47");
    // The profile check yields its 1.4-against-1.2 notice before the policy object's missing
    // override errors, and both are returned together.
    const auto [found, err] = policy::runVersionChecks(WithVersion(R"("1.4")"), no_user_override,
                                                       Versions("1.2", "1.0", "1.0", "1.0"), process_.paths(), runner);
    EXPECT_EQ(err.message(), "could not find userOverride key inside Obj");
    EXPECT_EQ(found.notice, Notice(", internal version 1.2"));
    EXPECT_FALSE(found.version_failure);
  }
}

}  // namespace
