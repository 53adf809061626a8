/*
 * Checks that ReadVtpGatewayJSON decodes conf/vtp_gw.json's version and three switches over
 * defaults of "1.0.0" and false. Each case writes the file, or omits it, in a fresh temporary
 * directory. It then compares the error message and all four fields, naming the input when one
 * differs.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/test_support.h"
#include "utils/gateway.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ReadVtpGatewayJSON, DecodesTheSwitchesOverTheDefaults) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::string version;
    bool global, trad, coll;
    std::string want_error;  // with "$VS0" for the product directory
  };
  // Member names match regardless of case ("TP_COLL"). A mistyped member sets the error while the
  // other members still decode, and null leaves a default. Syntax errors, trailing values and
  // empty input decode nothing.
  const Case cases[] = {
      {std::nullopt, "1.0.0", false, false, false, "open $VS0/conf/vtp_gw.json: no such file or directory"},
      {R"({"version":"2.1","is_global_policy_enabled":true,"is_trad_policy_enabled":true,"tp_coll":true})", "2.1", true,
       true, true, ""},
      {R"({"TP_COLL": true, "other": [1]})", "1.0.0", false, false, true, ""},
      {R"({"version":"2.1","tp_coll":"yes","Is_Global_Policy_Enabled":true,"is_trad_policy_enabled":true})", "2.1",
       true, true, false, "json: cannot unmarshal string into field VtpGatewayConfig.tp_coll of type bool"},
      {R"({"version":null,"tp_coll":null})", "1.0.0", false, false, false, ""},
      {R"({"version":2})", "1.0.0", false, false, false,
       "json: cannot unmarshal number into field VtpGatewayConfig.version of type string"},
      {"not json", "1.0.0", false, false, false, "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"tp_coll":true} {})", "1.0.0", false, false, false, "invalid character '{' after top-level value"},
      {"", "1.0.0", false, false, false, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The file belongs to the main system's tree, above any /CTX part.
    const utils::ProductPaths paths{dir.Sub("CTX/CTX00002"), dir.Sub("zm"), dir.Sub("CTX/CTX00002")};
    if (c.file) WriteFile(dir.Sub("conf/vtp_gw.json"), *c.file);
    const auto [conf, err] = utils::ReadVtpGatewayJSON(paths);
    std::string want_error = c.want_error;
    // Only the first "$VS0" is replaced; no expected message holds more than one.
    if (const size_t at = want_error.find("$VS0"); at != std::string::npos) {
      want_error.replace(at, 4, dir.path().string());
    }
    const std::string input = c.file.value_or("(no file)");
    EXPECT_EQ(err.message(), want_error) << "input: " << input;
    EXPECT_EQ(conf.Version, c.version) << "input: " << input;
    EXPECT_EQ(conf.IsGlobalPolicyEnabled, c.global) << "input: " << input;
    EXPECT_EQ(conf.IsTraditionalPolicyEnabled, c.trad) << "input: " << input;
    EXPECT_EQ(conf.IsTpCollectorEnabled, c.coll) << "input: " << input;
  }
}

}  // namespace
