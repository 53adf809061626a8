/*
 * Tests the Threat Extraction (TeX) pass: the activation rules in handleTex and updateTexValues,
 * copying the sanitized-file settings into the scrub configuration, the fixed watermark list, and
 * the override decoder. The pass gets a TexEnv of a CommandRunner, a proc root and a number;
 * FakeRunner answers the bash-run gateway command and pgrep and records each call, so tests check
 * which commands the rules reached. The fixture writes a meminfo file and one process stat file
 * under a temporary directory used as the proc root. A failing activation write or row fails the
 * whole pass with empty output and logged errors.
 */
#include "policy/settings/tex_activation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/test_support.h"
#include "utils/json_raw.h"

namespace {

// Only Path is set; every other field of the entry keeps its default.
defs::PathMappingEntry Entry(const std::string& path) {
  defs::PathMappingEntry entry;
  entry.Path = path;
  return entry;
}

using testing_support::CaptureSink;
using testing_support::TempDir;
using testing_support::WriteFile;

// Source object in the settings policy for the three sanitized-file rows.
constexpr char kS[] = "data/simplified_tp_dc/data/additionalSettings/sanitizedFileSettings";
// Target object in the profile for those rows; the raw edit creates it when the profile lacks it.
constexpr char kC[] =
    "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings/blades/scrub/"
    "scrub_configuration/scrub_config";
// Reason the pass writes when the memory rule disables TeX.
constexpr char kMemoryReason[] = "There is not enough memory available. For more information refer to kb552091";

// The gateway command through bash, and pgrep; each with its own answer.
class FakeRunner : public utils::CommandRunner {
 public:
  // bash calls get the gateway answer, failing when gwFail is set; every other program is treated
  // as pgrep, which fails with exit status 1 on empty output, as when no process matches.
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    if (argv.at(0) == "bash") return {gwOut, gwFail ? utils::Error("exit status 127") : utils::Error()};
    return {pgrepOut, pgrepOut.empty() ? utils::Error("exit status 1") : utils::Error()};
  }
  // True when any recorded call started with the given program name.
  bool Ran(const std::string& program) const {
    for (const auto& argv : calls) {
      if (argv.at(0) == program) return true;
    }
    return false;
  }
  std::string gwOut = "0\n";
  bool gwFail = false;
  std::string pgrepOut;
  std::vector<std::vector<std::string>> calls;
};

// A settings policy; activation is the raw sanitizationActivation object, if any.
std::string SettingsPolicy(const std::string& activation = "", const std::string& allow = "true",
                           const std::string& addSuffix = "false", const std::string& suffix = R"("_clean")") {
  // All arguments are raw JSON tokens spliced in unchecked, so tests can supply non-boolean or
  // malformed values; advancedSettings appears only when an activation object is given.
  std::string additional = R"("sanitizedFileSettings":{"allowAccessToOriginalFile":)" + allow +
                           R"(,"addSuffixToCleanedFiles":)" + addSuffix + R"(,"cleanedFileSuffix":)" + suffix + "}";
  if (!activation.empty()) additional += R"(,"advancedSettings":{"sanitizationActivation":)" + activation + "}";
  return R"({"data":{"simplified_tp_dc":{"data":{"additionalSettings":{)" + additional + "}}}}}";
}

const policy::URLResolverMap kKeyMap = {
    {"profile_tex_enabled", Entry("tex/enabled")},
    {"policy_tex_activation_reason", Entry("tex/reason")},
    {"scrub_configuration_veridane", Entry("scrub")},
};

// The template's own values, which a pass without a rule keeps.
constexpr char kProfile[] = R"({"tex":{"enabled":"template","reason":"template"},)"
                            R"("scrub":{"scrub_configuration":{"scrub_config":{"max_zmfc_process_memory_MB":300}}}})";

// Unlike the other file's Read, a failure is returned as the error message in angle brackets, so a
// comparison shows what went wrong.
std::string Read(const std::string& text, const std::string& path) {
  const utils::RawValue v = utils::RawRead(text, utils::SplitKeyPath(path));
  return v.error ? "<" + v.error.message() + ">" : std::string(v.value);
}

class Tex : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ResetConfiguration();
    config::SetLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
    // 102400 kB available; the "memory short" case relies on this figure.
    WriteFile(proc_.path() / "meminfo", "MemTotal: 8192000 kB\nMemAvailable: 102400 kB\n");
    // Stat file for process 7, which the pgrep answers in the activation cases name.
    WriteFile(proc_.path() / "7" / "stat",
              "7 (scrub_zm_file_convertd) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 "
              "20 21 22 23 0 25\n");
  }
  void TearDown() override { testing_support::ResetConfiguration(); }

  // The runner is passed by pointer, so replacing runner_ between cases keeps Env pointing at the
  // current fake.
  settings::TexEnv Env() { return {&runner_, proc_.path().string(), 4096}; }
  bool Logged(const std::string& text) const {
    for (const auto& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir proc_;
  FakeRunner runner_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// The list is fixed text: 396 bytes and 23 newlines, parsing to 22 members that each map a name to
// itself.
TEST(WatermarkTypesList, IsTheFixedObjectByteForByte) {
  const std::string& list = settings::getWatermarkTypesList();
  EXPECT_EQ(list.size(), 396u);
  EXPECT_EQ(list.substr(0, 14), "{            \n");
  EXPECT_EQ(list.substr(list.size() - 20), "\t\"xltx\" : \"xltx\" \n\t}");
  EXPECT_NE(list.find("\n\t\"docx\" : \"docx\",\n\t\"dot\" : \"dot\",\n"), std::string::npos);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 23);
  const auto parsed = nlohmann::json::parse(list);
  ASSERT_EQ(parsed.size(), 22u);
  for (const auto& [k, v] : parsed.items()) EXPECT_EQ(v, k);
}

// Cases follow rule precedence: an override decides without running any command; a gateway answer
// of 1 enables TeX without the memory check; otherwise pgrep and memory decide; failing all rules,
// the template values stay.
TEST_F(Tex, ActivationRulesInOrder) {
  struct Case {
    std::string name;
    std::string activation;  // raw sanitizationActivation
    std::string gwOut;
    bool gwFail;
    std::string pgrepOut;  // daemon 7 holds nothing; 102400 kB available
    std::string wantFlag, wantReason;
    bool wantGwRun, wantPgrepRun;
    std::string wantLog;
  };
  const std::string kept = R"("template")";
  const Case cases[] = {
      {"override beats Corvane", R"({"overridden":true,"value":false})", "1\n", false, "7\n", "false",
       "Policy override", false, false, "TeX activation is overridden."},
      {"override on", R"({"overridden":true,"value":true})", "0\n", false, "7\n", "true", "Policy override", false,
       false, ""},
      {"Corvane skips memory", R"({"overridden":false,"value":false})", "1\n", false, "7\n", "true",
       "Corvane GW, Enable TeX", true, false, ""},
      {"memory short", "", "0\n", false, "7\n", "false", kMemoryReason, true, true,
       "memory is overloaded, disabling TeX"},
      {"memory fine keeps the template", "", "0\n", false, "", kept, kept, true, true, ""},
      {"two characters are no value", "", "10\n", false, "", kept, kept, true, true, "is_tex_on_corvane not exist"},
      {"message is no value", "", "bash: gw: command not found\n", false, "", kept, kept, true, true,
       "is_tex_on_corvane not exist"},
      {"empty output", "", "", false, "", kept, kept, true, true, "strconv.Atoi() failed"},
      {"command fails", "", "1\n", true, "", kept, kept, true, true, "couldn't find is_tex_on_corvane"},
      {"non-boolean override is ignored", R"({"overridden":"true","value":true})", "1\n", false, "", "true",
       "Corvane GW, Enable TeX", true, false, "Error Unmarshal 'sanitizationActivation'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so recorded calls and answers never carry over.
    runner_ = FakeRunner();
    runner_.gwOut = c.gwOut;
    runner_.gwFail = c.gwFail;
    runner_.pgrepOut = c.pgrepOut;
    const auto [out, err] = settings::handleTex(SettingsPolicy(c.activation), kProfile, kKeyMap, Env());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Read(out, "tex/enabled"), c.wantFlag == kept ? "template" : c.wantFlag);
    EXPECT_EQ(Read(out, "tex/reason"), c.wantReason == kept ? "template" : c.wantReason);
    EXPECT_EQ(runner_.Ran("bash"), c.wantGwRun);
    EXPECT_EQ(runner_.Ran("pgrep"), c.wantPgrepRun);
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(Logged(c.wantLog)) << c.wantLog;
    }
  }
}

// Starting from an empty profile, the flag is written as the literal true and the reason as a JSON
// string, and nothing else is added.
TEST_F(Tex, WritesTheFlagAsALiteralAndTheReasonAsAString) {
  runner_.gwOut = "1\n";
  const auto [out, err] = settings::updateTexValues(SettingsPolicy(), R"({})", kKeyMap, Env());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out, R"({"tex":{"enabled":true,"reason":"Corvane GW, Enable TeX"}})");
}

// Gateway answer 0 and no matching process means no rule fires, so the profile comes back
// unchanged and no key map entry is needed.
TEST_F(Tex, NoRuleNeedsNoKeyMapEntries) {
  runner_.gwOut = "0\n";
  const auto [out, err] = settings::updateTexValues(SettingsPolicy(), kProfile, {}, Env());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out, kProfile);
}

// The override forces the activation write, so a missing key map entry or an unwritable profile
// location must fail the pass with that exact message and both failure log lines.
TEST_F(Tex, ActivationWriteFailuresFailThePass) {
  struct Case {
    std::string name;
    policy::URLResolverMap keyMap;
    std::string profile;
    std::string wantError;
  };
  const Case cases[] = {
      {"no reason entry", {{"profile_tex_enabled", Entry("tex/enabled")}}, "{}", "couldn't find TeX's key path"},
      {"no flag entry", {{"policy_tex_activation_reason", Entry("tex/reason")}}, "{}", "couldn't find TeX's key path"},
      {"profile not an object", kKeyMap, "[1]", "couldn't set blade's activation status"},
      {"reason path indexes an object",
       {{"profile_tex_enabled", Entry("tex/enabled")}, {"policy_tex_activation_reason", Entry("tex/[0]")}},
       "{}",
       "couldn't set blade's activation reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, err] =
        settings::handleTex(SettingsPolicy(R"({"overridden":true,"value":true})"), c.profile, c.keyMap, Env());
    EXPECT_EQ(err.message(), c.wantError);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(Logged("couldn't update TeX activation"));
    EXPECT_TRUE(Logged("couldn't update TeX values"));
  }
  EXPECT_TRUE(Logged("DefValue:<nil>"));
}

// allow true copies the watermark list and false gives "{}"; addSuffix becomes 1 or 0; the suffix
// string is copied. The third case shows a quoted "True" and a bare 1 are accepted as booleans.
TEST_F(Tex, CopiesTheSanitizedFileSettings) {
  struct Case {
    std::string allow, addSuffix, suffix;
    std::string wantWatermark, wantAdd, wantText;
  };
  const Case cases[] = {
      {"true", "true", R"("_clean")", settings::getWatermarkTypesList(), "1", R"("_clean")"},
      {"false", "false", R"("a\"b")", "{}", "0", R"("a\"b")"},
      {R"("True")", "1", R"("")", settings::getWatermarkTypesList(), "1", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow + " " + c.addSuffix + " " + c.suffix);
    // The profile has no scrub_config: the raw edit creates it.
    const auto [out, err] =
        settings::handleTex(SettingsPolicy("", c.allow, c.addSuffix, c.suffix), kProfile, kKeyMap, Env());
    ASSERT_FALSE(err) << err.message();
    const std::string c_ = kC;
    EXPECT_EQ(utils::RawRead(out, utils::SplitKeyPath(c_ + "/watermark_types")).value, c.wantWatermark);
    EXPECT_EQ(utils::RawRead(out, utils::SplitKeyPath(c_ + "/add_cleaned_txt_to_filename")).value, c.wantAdd);
    // The raw read strips the quotes; compare the string with its escapes.
    EXPECT_EQ("\"" + Read(out, c_ + "/cleaned_txt") + "\"", c.wantText);
  }
  EXPECT_TRUE(Logged("suffixText was updated"));
}

// The suffix row quotes what it reads; only one whole JSON value may reach
// the profile, and a string comes out byte for byte as it stood.
TEST_F(Tex, TheSuffixRowWritesOneWholeJSONValueOrFails) {
  struct Case {
    std::string suffix;  // the raw cleanedFileSuffix value in the settings policy
    std::string want;    // the cleaned_txt token written, or empty for a failure
  };
  // Each want is the exact token read back, quotes restored; an empty want means the row must
  // fail.
  const Case cases[] = {
      {R"("_clean")", R"("_clean")"},
      {R"("a\"b\\")", R"("a\"b\\")"},
      // Escapes and bytes a strict parser would refuse still pass unchanged.
      {R"("\ud83d x")", R"("\ud83d x")"},
      {"\"\xff\xfe\"", "\"\xff\xfe\""},
      // Values of other kinds keep today's quoted form where that is JSON.
      {"5", R"("5")"},
      {"true", R"("true")"},
      {"{}", R"("{}")"},
      // Quoting these would splice a member into scrub_config, or leave the
      // profile unreadable; the row refuses them.
      {R"({",":":"})", ""},
      {R"({"a":"b"})", ""},
      {R"(["x"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const auto [out, err] =
        settings::handleTex(SettingsPolicy("", "false", "false", c.suffix), kProfile, kKeyMap, Env());
    const std::string scrub = kC;
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.message().starts_with("not a JSON value: ")) << err.message();
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(Logged("suffixText="));
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ("\"" + Read(out, scrub + "/cleaned_txt") + "\"", c.want);
    // Nothing but the three rows' members in scrub_config.
    std::vector<std::string> names;
    const utils::RawValue config = utils::RawRead(out, utils::SplitKeyPath(scrub));
    // Collects every member name in scrub_config; a returned error would fail the assertion.
    ASSERT_FALSE(utils::VisitMembers(config.value, [&](std::string_view name, std::string_view, utils::ValueKind) {
      names.emplace_back(name);
      return utils::Error();
    }));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"add_cleaned_txt_to_filename", "cleaned_txt", "watermark_types"}));
  }
}

TEST_F(Tex, RowFailuresFailThePassUnchanged) {
  struct Case {
    std::string name;
    std::string settingsPolicy;
    std::string wantKey;
  };
  std::string noSuffix = SettingsPolicy();
  // Removes the 29-character cleanedFileSuffix member, including its leading comma, so the policy
  // stays well formed.
  noSuffix.replace(noSuffix.find(R"(,"cleanedFileSuffix":"_clean")"), 29, "");
  // "yes" is not a boolean spelling, so the allow row fails; the missing suffix fails its read.
  const Case cases[] = {
      {"not a boolean", SettingsPolicy("", R"("yes")"), "texAllowAccessToOriginalFile="},
      {"missing suffix", noSuffix, "suffixText="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, err] = settings::handleTex(c.settingsPolicy, kProfile, kKeyMap, Env());
    EXPECT_TRUE(err);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(Logged(c.wantKey));
  }
  // The pass returns the read's own not-found error for the suffix path, unchanged.
  const auto [out, err] = settings::handleTex(noSuffix, kProfile, kKeyMap, Env());
  EXPECT_EQ(err.message(),
            utils::RawRead(noSuffix, utils::SplitKeyPath(std::string(kS) + "/cleanedFileSuffix")).error.message());
}

TEST_F(Tex, OverrideIsDecodedRegardlessOfCase) {
  const std::string policy =
      R"({"DATA":{"Simplified_TP_DC":{"data":{"additionalsettings":{"advancedSettings":{"SanitizationActivation":)"
      R"({"OVERRIDDEN":true,"value":true}}}}}}})";
  // Names are matched regardless of case, so this mixed-case policy reads as overridden with value
  // true; non-JSON text or a policy without advancedSettings gives two false flags.
  EXPECT_EQ(settings::isTexSanitizationOverridden(policy), std::make_pair(true, true));
  EXPECT_EQ(settings::isTexSanitizationOverridden("not json"), std::make_pair(false, false));
  EXPECT_EQ(settings::isTexSanitizationOverridden(SettingsPolicy()), std::make_pair(false, false));
}

}  // namespace
