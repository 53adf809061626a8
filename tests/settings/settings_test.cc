/*
 * Tests the settings-override code: boolean parsing, the value converters, path splitting, the
 * advanced-settings row table, the scoped SourceReader, the handleAdvanced pass, and
 * ApplySettingsOverride, which runs the Threat Extraction pass before the advanced one. Inputs are
 * built as raw JSON text, and outputs are checked with utils::RawRead at slash-split paths, so
 * results are compared as raw tokens rather than parsed values. The fixture resets global
 * configuration and sends debug-level logs into a CaptureSink, so tests can check that a given
 * warning or error line was written.
 */
#include "policy/settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/test_support.h"
#include "utils/json_raw.h"

namespace {

using testing_support::CaptureSink;

// Object in the settings policy that holds every advanced row's source; the table test checks that
// each source path starts with it followed by a slash.
constexpr char kAdv[] = "data/simplified_tp_dc/data/additionalSettings/advancedSettings";
// Profile object that the DNS rows write into; their targets use controls keys such as "0" and "8"
// under it.
constexpr char kDns[] =
    "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings/blades/antiBot/"
    "advancedDns";
// Target of the policyOptimizedFor row, whose strict converter turns display text into the gateway
// value stored here.
constexpr char kGlobalMode[] =
    "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings/blades/"
    "threatEmulation/hold/globalMode";

// A settings policy whose advancedSettings holds the given members.
std::string PolicyWith(const std::string& members) {
  // The members text is spliced in unchecked, so callers pass comma-separated members without
  // outer braces; the six closing braces match the six objects opened before it.
  return R"({"data":{"simplified_tp_dc":{"data":{"additionalSettings":{"advancedSettings":{)" + members + "}}}}}}";
}

// On a failed read this records a non-fatal failure that names the path, then still returns
// whatever raw text the value holds, so the test keeps running.
std::string Read(const std::string& text, const std::string& path) {
  utils::RawValue v = utils::RawRead(text, settings::getPathArray(path));
  EXPECT_FALSE(v.error) << path << ": " << v.error.message();
  return std::string(v.value);
}

// Both substrings must appear in the same line; with the default empty b, find returns 0, so only
// a is tested.
bool AnyLineHas(const std::vector<std::string>& lines, const std::string& a, const std::string& b = "") {
  for (const auto& l : lines) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  }
  return false;
}

class Settings : public ::testing::Test {
 protected:
  // Debug level lets info, warn and error lines all reach sink_, so tests can match any of them.
  void SetUp() override {
    testing_support::ResetConfiguration();
    config::SetLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
  }
  // Resetting again keeps this test's logger and settings from leaking into later tests.
  void TearDown() override { testing_support::ResetConfiguration(); }

  // Shared with the Logger; lines pile up over the whole test, so later checks also see lines from
  // earlier calls in that test.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Matching is exact and case-sensitive: mixed case, a leading blank, the empty string and a quoted
// word all fail, and each rejection message must hold the input in double quotes, e.g. yes gives a
// message containing "yes" with its quotes.
TEST(ParseBool, AcceptsExactlyTheTwelveSpellings) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"1", true, true},      {"t", true, true},          {"T", true, true},       {"TRUE", true, true},
      {"true", true, true},   {"True", true, true},       {"0", true, false},      {"f", true, false},
      {"F", true, false},     {"FALSE", true, false},     {"false", true, false},  {"False", true, false},
      {"tRUE", false, false}, {"yes", false, false},      {" true", false, false}, {"", false, false},
      {"2", false, false},    {"\"true\"", false, false},
  };
  for (const Case& c : cases) {
    auto [v, err] = settings::parseBool(c.text);
    EXPECT_EQ(err.ok(), c.ok) << "[" << c.text << "]";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << "[" << c.text << "]";
    } else {
      EXPECT_NE(err.message().find(std::string("\"") + c.text + "\""), std::string::npos) << err.message();
    }
  }
}

TEST(Converters, GetVal) {
  const settings::defaultConverter plain;
  const settings::stringConverter str;
  // Lookup is by exact key, so a change of case or a trailing blank has no match and yields the
  // whole message checked below.
  const settings::strictStringConverter strict(std::map<std::string, std::string>{{"Rapid delivery", "pass"}});
  const settings::boolToIntConverter to_int(1, 0);
  // Values outside the 32-bit signed range show that the chosen integers are printed in full: true
  // gives -2147483648 and false gives 4294967296.
  const settings::boolToIntConverter wide(-2147483648LL, 4294967296LL);
  // The JSON texts are returned as given, whitespace included, as the first to_json case checks.
  const settings::boolToJSONConverter to_json("{\n\t\"a\" : \"a\" }", "{}");
  struct Case {
    const settings::settingConverter* conv;
    const char* in;
    const char* want;  // nullptr: an error containing err
    const char* err;
  };
  // The string converter only wraps its input in quotes: escapes already in the text pass through
  // unchanged, and empty input becomes "".
  const Case cases[] = {
      {&plain, "true", "true", nullptr},
      {&plain, "{\"x\": [1]}", "{\"x\": [1]}", nullptr},
      {&str, "_clean", "\"_clean\"", nullptr},
      {&str, R"(a\"b\u00e9)", R"("a\"b\u00e9")", nullptr},
      {&str, "", "\"\"", nullptr},
      {&strict, "Rapid delivery", "\"pass\"", nullptr},
      {&strict, "rapid delivery", nullptr, "No matching GW value for display value: rapid delivery"},
      {&strict, "Rapid delivery ", nullptr, "No matching GW value for display value: Rapid delivery "},
      {&to_int, "true", "1", nullptr},
      {&to_int, "F", "0", nullptr},
      {&to_int, "yes", nullptr, "\"yes\""},
      {&wide, "1", "-2147483648", nullptr},
      {&wide, "0", "4294967296", nullptr},
      {&to_json, "True", "{\n\t\"a\" : \"a\" }", nullptr},
      {&to_json, "0", "{}", nullptr},
      {&to_json, "null", nullptr, "\"null\""},
  };
  for (const Case& c : cases) {
    auto [v, err] = c.conv->getVal(c.in);
    if (c.want) {
      ASSERT_FALSE(err) << c.in << ": " << err.message();
      ASSERT_TRUE(v.has_value()) << c.in;
      EXPECT_EQ(*v, c.want) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_NE(err.message().find(c.err), std::string::npos) << c.in << ": " << err.message();
      // Only the "No matching" messages are compared whole; the boolean parse errors need only
      // contain the quoted input.
      if (std::string(c.err).starts_with("No matching")) {
        EXPECT_EQ(err.message(), c.err);
      }
    }
  }
}

// Splitting happens at each slash and nowhere else: empty segments are kept, and brackets and
// blanks stay inside the key.
TEST(GetPathArray, SplitsAtEverySlashOnly) {
  EXPECT_EQ(settings::getPathArray("a/controls/0/enabled"), (utils::KeyPath{"a", "controls", "0", "enabled"}));
  EXPECT_EQ(settings::getPathArray("a//[1] b/"), (utils::KeyPath{"a", "", "[1] b", ""}));
}

// Thirteen distinct targets mean no two rows write the same profile location.
TEST(AdvancedTable, ThirteenRowsWithDistinctTargets) {
  const auto table = settings::initAdvancedSettingsPathMapper();
  ASSERT_EQ(table.size(), 13u);
  std::set<std::string> targets;
  for (const auto& [name, row] : table) {
    // rfind with start 0 matches only at position 0, so this is a prefix check.
    EXPECT_EQ(row.pathInSettingsPolicy.rfind(std::string(kAdv) + "/", 0), 0u) << name;
    EXPECT_NE(row.converter, nullptr) << name;
    targets.insert(row.pathInProfile);
  }
  EXPECT_EQ(targets.size(), 13u);
  EXPECT_EQ(table.at("policyOptimizedFor").pathInProfile, kGlobalMode);
  EXPECT_EQ(table.at("domainsSeenForTheLstTime").pathInSettingsPolicy, std::string(kAdv) + "/domainsSeenForTheLstTime");
  EXPECT_EQ(table.at("dgaDetection").pathInProfile, std::string(kDns) + "/controls/0/enabled");
  EXPECT_EQ(table.at("dnsOverTls").pathInProfile, std::string(kDns) + "/controls/8/enabled");
  EXPECT_EQ(table.at("bladeActivationTe").pathInProfile,
            "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings/generalPolicy/"
            "bladesActivation/threatEmulation");
}

// A scoped read answers what a read of the whole path answers, whatever the
// document holds around, inside or instead of the scope's object.
TEST(SourceReader, AnswersWhatTheWholePathAnswers) {
  const std::string scope = "a/b";
  const char* const documents[] = {
      R"({"a":{"b":{"x":{"overridden":true,"value":1},"y":"s"}}})",
      R"({"pad":[1,{"b":2}],"a":{"z":0,"b":{"y":[1,2],"x":{"v":{"w":null}}}},"after":true})",
      // Duplicates: the first member of a name is the one found.
      R"({"a":{"b":{"x":1,"x":2}},"a":{"b":{"x":3}}})",
      // Escaped names match their decoded text.
      R"({"a":{"\u0062":{"\u0078":"esc"}}})",
      // The scope is malformed after the wanted member: the whole path still
      // finds it, so every read goes to the whole path.
      R"({"a":{"b":{"x":1,"y":}}})",
      R"({"a":{"b":{"x":1,"y":[1,,2]}}})",
      // The scope is not an object, is missing, or holds a bare token.
      R"({"a":{"b":[{"x":1}]}})",
      R"({"a":{"b":"x"}})",
      R"({"a":{"c":{"x":1}}})",
      R"({"a":{"b":nope}})",
      R"({"a":{"b":{"x":nope}}})",
      R"([1,2])",
      "",
      "{\"a\":{\"b\":{\"x\":1}}",
  };
  const char* const paths[] = {"a/b/x", "a/b/y", "a/b/x/v", "a/b/x/v/w", "a/b/missing", "a/b",
                               "a/b/",  "a/bx",  "a/b/[0]", "a",         "after",       "a/b/x/overridden"};
  // One reader is built per document and every path is compared with a direct read: kind, value
  // and error message must all match, including paths outside the scope such as "a" and "after"
  // and documents that are malformed or empty.
  for (const char* doc : documents) {
    const settings::SourceReader reader(doc, scope);
    for (const char* path : paths) {
      const utils::RawValue want = utils::RawRead(doc, settings::getPathArray(path));
      const utils::RawValue got = reader.Read(path);
      EXPECT_EQ(got.kind, want.kind) << doc << " at " << path;
      EXPECT_EQ(got.value, want.value) << doc << " at " << path;
      EXPECT_EQ(got.error.message(), want.error.message()) << doc << " at " << path;
    }
  }
  // The escaped names are found, not missed alike by both reads.
  EXPECT_EQ(settings::SourceReader(documents[3], scope).Read("a/b/x").value, "esc");
}

// The advanced pass reads its rows inside the advanced-settings object; over
// a settings policy whose bulk comes first, it writes what each row's own
// read of the whole path gives.
TEST_F(Settings, AdvancedPassOverABulkyPolicy) {
  // Twenty thousand decoy members named like a row sit outside the advanced object and before it,
  // so a read that leaves the scope would pick one up.
  std::string bulk = "[";
  for (int i = 0; i < 20000; ++i) bulk += std::string(i ? "," : "") + R"({"dnsOverTls":{"overridden":false}})";
  bulk += "]";
  const std::string policy = R"({"data":{"simplified_tp_dc":{"data":{"bulk":)" + bulk +
                             R"(,"additionalSettings":{"advancedSettings":{)"
                             R"("dgaDetection":{"overridden":true,"value":true},)"
                             R"("dnsOverTls":{"overridden":true,"value":false}}}}}}})";
  auto [out, err] = settings::handleAdvanced(policy, "{}");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Read(out, std::string(kDns) + "/controls/0/enabled"), "true");
  EXPECT_EQ(Read(out, std::string(kDns) + "/controls/8/enabled"), "false");
  std::string expected = "{}";
  // The expected profile folds handleAdvancedField over the rows in table order; matching byte for
  // byte means handleAdvanced applies the same edits in that same order.
  for (const auto& [name, row] : settings::initAdvancedSettingsPathMapper()) {
    auto [next, row_err] = settings::handleAdvancedField(policy, expected, name, row);
    ASSERT_FALSE(row_err) << name;
    // An empty result means the row changed nothing, so the previous text is kept.
    if (next) expected = *next;
  }
  EXPECT_EQ(out, expected);
}

TEST_F(Settings, NothingOverriddenKeepsProfileByteForByte) {
  // Irregular whitespace shows the profile comes back as the same bytes, not re-serialized.
  const std::string profile = "{ \"data\" :\n\t{\"x\": [1, 2 ] } }";
  // No advancedSettings at all: every row is skipped with a warning.
  auto [same, err] = settings::handleAdvanced(R"({"data":{}})", profile);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(same, profile);
  EXPECT_TRUE(AnyLineHas(sink_->Lines(), "level=warn",
                         "dnsOverTls=\"Failed to find in policy - " + std::string(kAdv) + "/dnsOverTls\""));

  // Every row gets overridden false and a value no converter accepts; no error proves a row
  // converts its value only when overridden.
  std::string members;
  for (const auto& [name, row] : settings::initAdvancedSettingsPathMapper()) {
    if (!members.empty()) members += ",";
    // The member name is the source path minus kAdv and its slash, e.g. kAdv + "/dnsOverTls" gives
    // dnsOverTls.
    members += "\"" + row.pathInSettingsPolicy.substr(std::string(kAdv).size() + 1) +
               R"(":{"overridden":false,"value":"nonsense"})";
  }
  auto [same2, err2] = settings::handleAdvanced(PolicyWith(members), profile);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(same2, profile);
  EXPECT_TRUE(AnyLineHas(sink_->Lines(), "dgaDetection=\"is not overridden\""));
}

TEST_F(Settings, OverriddenRowsWriteAtTheirTargets) {
  const std::string policy = PolicyWith(R"("policyOptimizedFor":{"overridden":true,"value":"Maximum security"},)"
                                        R"("dgaDetection":{"overridden":true,"value":true},)"
                                        R"("dnsOverTls":{"overridden":true,"value":"false"},)"
                                        R"("sandboxActivation":{"overridden":true,"value":7},)"
                                        R"("archivedFilesDeepScan":{"overridden":false,"value":true})");
  // The advanced DNS object exists with other members; the rest is inserted.
  const std::string profile =
      R"({"data":{"simplified_tp_dc":{"data":{"unManagedGwFields":{"data":{"dynamic_content_tp":{"data":)"
      R"({"settings":{"blades":{"antiBot":{"advancedDns":{"keep":1}}}}}}}}}}}})";
  auto [out, err] = settings::handleAdvanced(policy, profile);
  ASSERT_FALSE(err) << err.message();
  // The strict converter maps "Maximum security" to hold, which is stored as a JSON string.
  EXPECT_EQ(Read(out, kGlobalMode), "hold");
  EXPECT_EQ(utils::RawRead(out, settings::getPathArray(kGlobalMode)).kind, utils::ValueKind::kString);
  // "0" is an object key, not the first element of an array.
  const std::string controls = Read(out, std::string(kDns) + "/controls");
  EXPECT_EQ(utils::RawRead(controls, {}).kind, utils::ValueKind::kObject);
  EXPECT_EQ(Read(controls, "0/enabled"), "true");
  EXPECT_EQ(utils::RawRead(controls, {"0", "enabled"}).kind, utils::ValueKind::kBoolean);
  // A string "false" arrives bare, as the JSON literal.
  EXPECT_EQ(utils::RawRead(controls, {"8", "enabled"}).kind, utils::ValueKind::kBoolean);
  EXPECT_EQ(Read(out, std::string(kDns) + "/keep"), "1");
  // The sandboxActivation value 7 is written unconverted at the bladesActivation/threatEmulation
  // target.
  EXPECT_EQ(Read(out,
                 "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings/"
                 "generalPolicy/bladesActivation/threatEmulation"),
            "7");
  // The antiVirus object stays absent after this pass.
  EXPECT_EQ(
      utils::RawRead(out, settings::getPathArray("data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/"
                                                 "data/settings/blades/antiVirus"))
          .kind,
      utils::ValueKind::kNotFound);
  // The spliced result must still parse as JSON.
  EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  EXPECT_TRUE(AnyLineHas(sink_->Lines(), "event=\"dgaDetection was updated\""));
}

TEST_F(Settings, BareStringValueKeepsProfileJson) {
  // The value holds escaped quotes; because the string converter only wraps it in quotes, the
  // stored escapes survive and the output stays valid JSON.
  const std::string policy = PolicyWith(R"("dnsOverHttps":{"overridden":true,"value":"on \"now\""})");
  auto [out, err] = settings::handleAdvanced(policy, "{}");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  const auto v = utils::RawRead(out, settings::getPathArray(std::string(kDns) + "/controls/7/enabled"));
  EXPECT_EQ(v.kind, utils::ValueKind::kString);
  EXPECT_EQ(v.value, R"(on \"now\")");
}

// Each case must fail the whole pass with empty output, an error containing the given text, and an
// error-level line naming the row.
TEST_F(Settings, RowErrorsFailThePass) {
  struct Case {
    const char* name;
    std::string policy;
    std::string profile;
    const char* error;   // part of the returned error
    const char* logged;  // part of the row's error record
  };
  // In the last case the returned error and the logged reason differ: the return says the value is
  // not a boolean, while the row's log says overridden is missing.
  const Case cases[] = {
      {"optimized lower case", PolicyWith(R"("policyOptimizedFor":{"overridden":true,"value":"rapid delivery"})"), "{}",
       "No matching GW value for display value: rapid delivery",
       "policyOptimizedFor=\"No matching GW value for display value: rapid delivery\""},
      {"optimized trailing blank", PolicyWith(R"("policyOptimizedFor":{"overridden":true,"value":"Rapid delivery "})"),
       "{}", "No matching GW value for display value: Rapid delivery ", "policyOptimizedFor="},
      {"value missing", PolicyWith(R"("dnsOverTls":{"overridden":true})"), "{}", "Key path not found",
       "dnsOverTls=\"value is not in the object\""},
      {"overridden missing", PolicyWith(R"("dnsOverTls":{"value":true})"), "{}", "Key path not found",
       "dnsOverTls=\"overridden is not in the object\""},
      {"overridden a string", PolicyWith(R"("dnsOverTls":{"overridden":"true","value":true})"), "{}",
       "Value is not a boolean", "dnsOverTls=\"overridden is not in the object\""},
  };
  for (const Case& c : cases) {
    auto [out, err] = settings::handleAdvanced(c.policy, c.profile);
    ASSERT_TRUE(err) << c.name << ": " << out;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.name << ": " << err.message();
    EXPECT_TRUE(AnyLineHas(sink_->Lines(), "level=error", c.logged)) << c.name;
  }
}

// The Threat Extraction pass runs first and needs its three sources; the
// override in the settings policy keeps the gateway command from running.
constexpr char kTexSources[] =
    R"("sanitizedFileSettings":{"allowAccessToOriginalFile":false,"addSuffixToCleanedFiles":true,)"
    R"("cleanedFileSuffix":"_clean"},)";

// Only the two TeX entries that the activation write needs; the map has no entry for the scrub
// configuration.
policy::URLResolverMap TexKeyMap() {
  policy::URLResolverMap map;
  map["profile_tex_enabled"].Path = "tex/enabled";
  map["policy_tex_activation_reason"].Path = "tex/reason";
  return map;
}

// The sanitizationActivation override sets the flag and reason directly, and policyOptimizedFor
// "Rapid delivery" maps to pass, so both passes have written the profile.
TEST_F(Settings, ApplySettingsOverrideRunsBothPasses) {
  const std::string policy = std::string(R"({"data":{"simplified_tp_dc":{"data":{"additionalSettings":{)") +
                             kTexSources +
                             R"("advancedSettings":{"sanitizationActivation":{"overridden":true,"value":false},)"
                             R"("policyOptimizedFor":{"overridden":true,"value":"Rapid delivery"}}}}}}})";
  auto [out, err] = settings::ApplySettingsOverride(policy, R"({"tex":{}})", TexKeyMap());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Read(out, "tex/enabled"), "false");
  EXPECT_EQ(Read(out, "tex/reason"), "Policy override");
  EXPECT_EQ(Read(out, kGlobalMode), "pass");
  const auto lines = sink_->Lines();
  // Progress lines from both passes carry the caller field of ApplySettingsOverride.
  EXPECT_TRUE(AnyLineHas(lines, "caller=ApplySettingsOverride", "event=\"handleAdvanced complete\""));
  EXPECT_TRUE(AnyLineHas(lines, "caller=ApplySettingsOverride", "overriddenProfile="));
}

TEST_F(Settings, ApplySettingsOverrideStopsAtTheFirstFailingPass) {
  // No cleanedFileSuffix: the Threat Extraction pass fails, the advanced one never runs.
  const std::string policy = PolicyWith(R"("sanitizationActivation":{"overridden":true,"value":true},)"
                                        R"("policyOptimizedFor":{"overridden":true,"value":"bogus"})");
  // Without sanitizedFileSettings the TeX pass fails; the absence of the strict converter's error
  // shows the advanced pass never ran.
  auto [out, err] = settings::ApplySettingsOverride(policy, "{}", TexKeyMap());
  ASSERT_TRUE(err);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(AnyLineHas(sink_->Lines(), "handleTex complete"));
  EXPECT_FALSE(AnyLineHas(sink_->Lines(), "No matching GW value"));

  const std::string tex_ok = std::string(R"({"data":{"simplified_tp_dc":{"data":{"additionalSettings":{)") +
                             kTexSources +
                             R"("advancedSettings":{"sanitizationActivation":{"overridden":true,"value":true},)"
                             R"("policyOptimizedFor":{"overridden":true,"value":"bogus"}}}}}}})";
  // With the TeX sources present the first pass succeeds, and the advanced pass's converter error
  // is returned exactly, with empty output.
  auto [out2, err2] = settings::ApplySettingsOverride(tex_ok, "{}", TexKeyMap());
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.message(), "No matching GW value for display value: bogus");
  EXPECT_TRUE(out2.empty());
}

}  // namespace
