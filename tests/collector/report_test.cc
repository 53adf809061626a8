#include "collector/report.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/test_support.h"
#include "utils/json_decode.h"

namespace {

using collector::Table;
using testing_support::CaptureSink;

// Answers every command with a fixed output, or fails it.
class FakeRunner : public utils::CommandRunner {
 public:
  explicit FakeRunner(std::string out, bool fail = false) : out_(std::move(out)), fail_(fail) {}
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    if (fail_) return {out_, utils::Error("exit status 1")};
    return {out_, {}};
  }
  std::vector<std::vector<std::string>> calls;

 private:
  std::string out_;
  bool fail_;
};

class FakeCks : public collector::CkSource {
 public:
  explicit FakeCks(std::optional<std::string> cks) : cks_(std::move(cks)) {}
  std::optional<std::string> GetCks() override { return cks_; }

 private:
  std::optional<std::string> cks_;
};

Table ParseTable(const std::string& text) {
  auto [value, err] = utils::DecodeAny(text);
  EXPECT_FALSE(err) << err.message() << " in " << text;
  Table table;
  for (auto& [k, v] : value.items()) table.emplace(k, v);
  return table;
}

// An override object whose user override carries data at the report's path.
Table WithOverrideData(const std::string& data) {
  return ParseTable(R"({"targetObjId":"x","userOverride":{"data":{"simplified_tp_dc":{"data":)" + data + "}}}}");
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = std::make_unique<config::Configuration>();
    conf->ConfigFile.PolicyVersion = "1.2";
    conf->ConfigFile.ProfileVersion = "3.4";
    conf->ZmUpdatePackages = utils::ZmUpdatePackages{};
    for (int i = 0; i <= 10; ++i) {
      (*conf->ZmUpdatePackages)[std::to_string(i)] = {"BUNDLE_" + std::to_string(i), std::to_string(100 + i)};
    }
    config::SetConfiguration(std::move(conf));
  }
  utils::Result<std::string> Load(const Table* policy, const Table* profile) {
    collector::ReportSources sources;
    sources.cks = &cks_;
    sources.runner = &runner_;
    return collector::LoadCollectorData(policy, profile, "My Profile", sources);
  }

  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      if (line.find("level=error") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  testing_support::ProcessState process_;
  std::shared_ptr<CaptureSink> sink_ = process_.sink();
  FakeCks cks_{std::string("c,a,b")};
  FakeRunner runner_{"R81.20\n"};
};

TEST(ReportSigningTest, CreateMd5HmacMatchesRfc2202) {
  struct Case {
    std::string message;
    std::string key;
    std::string base64;
  } cases[] = {
      {"what do ya want for nothing?", "Jefe", "dQx4PmqwtQPqqG4xCl23OA=="},
      {"Hi There", std::string(16, '\x0b'), "kpRyejY4uxwT9I74FYv8nQ=="},
      {"", "", "dOb3KYqcLRaJNfWMAButiA=="},
      // A key longer than MD5's block is hashed first.
      {"a,b,c", std::string(100, 'k'), "7acD78yScbCADsK8ooVRjw=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collector::CreateMd5Hmac(c.message, c.key), c.base64) << c.message;
  }
  EXPECT_EQ(collector::CalculateHmac("a,b,c"), collector::CreateMd5Hmac("a,b,c", collector::kDefaultReportSigningKey));
}

TEST(ReportSigningTest, GetCKsListSortsAndSigns) {
  struct Case {
    std::optional<std::string> source;
    std::string ck;
  } cases[] = {
      {"c,a,b", "a,b,c"}, {"b,,a", ",a,b"}, {"a, a", " a,a"}, {"10,2", "10,2"}, {"", ""}, {"only", "only"},
  };
  for (const auto& c : cases) {
    FakeCks source(c.source);
    auto [table, err] = collector::GetCKsList(source, "key");
    ASSERT_FALSE(err) << *c.source;
    ASSERT_EQ(table.size(), 1u);
    ASSERT_EQ(table.count("0"), 1u);
    EXPECT_EQ(table["0"].CK, c.ck) << *c.source;
    EXPECT_EQ(table["0"].CKHmac, collector::CreateMd5Hmac(c.ck, "key")) << *c.source;
  }
  FakeCks none(std::nullopt);
  EXPECT_EQ(collector::GetCKsList(none).error.message(), "could not find CK on gw");
}

TEST(ReportSigningTest, CommandCkSourceTakesOutputWithoutLineBreak) {
  FakeRunner ok("b,a\r\n");
  EXPECT_EQ(collector::CommandCkSource(ok, {"/x/ck"}).GetCks(), std::optional<std::string>("b,a"));
  ASSERT_EQ(ok.calls.size(), 1u);
  EXPECT_EQ(ok.calls[0], std::vector<std::string>{"/x/ck"});
  FakeRunner empty("");
  EXPECT_EQ(collector::CommandCkSource(empty, {"/x/ck"}).GetCks(), std::optional<std::string>(""));
  FakeRunner failing("a,b", true);
  EXPECT_EQ(collector::CommandCkSource(failing, {"/x/ck"}).GetCks(), std::nullopt);
}

TEST_F(ReportTest, GetOverrides) {
  const std::string kMissing = "could not find userOverride key inside policyOverridesObj";
  struct Case {
    std::string name;
    std::optional<std::string> object;  // nullopt: no object at all
    std::string error;
    std::optional<std::string> data;  // expected override data, compact
  } cases[] = {
      {"no object", std::nullopt, kMissing, std::nullopt},
      {"no userOverride", R"({"targetObjId":"p"})", kMissing, std::nullopt},
      {"no data path", R"({"userOverride":{"data":{"other":1}}})", "", std::nullopt},
      {"data not an object", R"({"userOverride":{"data":{"simplified_tp_dc":{"data":[1]}}}})", "", std::nullopt},
      {"null userOverride", R"({"userOverride":null})", "", std::nullopt},
      {"empty data", R"({"userOverride":{"data":{"simplified_tp_dc":{"data":{}}}}})", "", "{}"},
      {"data", R"({"userOverride":{"data":{"simplified_tp_dc":{"data":{"b":1.50,"a":[true]}}}}})", "",
       R"({"a":[true],"b":1.5})"},
  };
  for (const auto& c : cases) {
    std::optional<Table> object;
    if (c.object) object = ParseTable(*c.object);
    auto [found, err] = collector::GetOverrides(object ? &*object : nullptr);
    EXPECT_EQ(err.message(), c.error) << c.name;
    ASSERT_EQ(found.has_value(), c.data.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(utils::EncodeAny(nlohmann::json(*found)).value, *c.data) << c.name;
    }
  }
}

TEST_F(ReportTest, DefaultOverridesWhenNoData) {
  const Table object = ParseTable(R"({"userOverride":{}})");
  auto policy = collector::GetPolicyOverrides(&object);
  ASSERT_FALSE(policy.error);
  EXPECT_EQ(
      utils::EncodeAny(nlohmann::json(policy.value)).value,
      R"({"policyOverrides":{"additionalSettingsUse":false,"fileTypesOverridesUse":false,"gradualDeploymentUse":false}})");
  auto profile = collector::GetProfileOverrides(&object);
  ASSERT_FALSE(profile.error);
  EXPECT_EQ(utils::EncodeAny(nlohmann::json(profile.value)).value,
            R"({"profileOverrides":{"profileOverridesUse":false}})");
}

TEST_F(ReportTest, LoadCollectorDataWritesTheWholeReport) {
  const Table policy = WithOverrideData(R"({"z":{"y":1,"x":"<a&b>"},"a":3,"f":1.50,"a":4})");
  const Table profile = ParseTable(R"({"userOverride":{"metaInfo":{}}})");
  auto [text, err] = Load(&policy, &profile);
  ASSERT_FALSE(err) << err.message();
  std::string packages;
  for (const char* i : {"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    packages += std::string(packages.empty() ? "" : ",\n") + "\t\t\t\"" + i + "\": {\n\t\t\t\t\"product\": \"BUNDLE_" +
                i + "\",\n\t\t\t\t\"take\": \"" + std::to_string(100 + std::stoi(i)) + "\"\n\t\t\t}";
  }
  const std::string expected =
      "{\n"
      "\t\"metaInfo\": {\n"
      "\t\t\"ckInfoList\": {\n"
      "\t\t\t\"0\": {\n"
      "\t\t\t\t\"ck\": \"a,b,c\",\n"
      "\t\t\t\t\"ckHmac\": \"lNOJsy6+bVIL9GF8oSJasw==\"\n"
      "\t\t\t}\n"
      "\t\t}\n"
      "\t},\n"
      "\t\"data\": {\n"
      "\t\t\"policyOverrides\": {\n"
      "\t\t\t\"a\": 4,\n"
      "\t\t\t\"f\": 1.5,\n"
      "\t\t\t\"z\": {\n"
      "\t\t\t\t\"x\": \"\\u003ca\\u0026b\\u003e\",\n"
      "\t\t\t\t\"y\": 1\n"
      "\t\t\t}\n"
      "\t\t},\n"
      "\t\t\"profileOverrides\": {\n"
      "\t\t\t\"profileOverrides\": {\n"
      "\t\t\t\t\"profileOverridesUse\": false\n"
      "\t\t\t}\n"
      "\t\t},\n"
      "\t\t\"profileName\": \"My Profile\",\n"
      "\t\t\"versions\": {\n"
      "\t\t\t\"profileVersion\": \"3.4\",\n"
      "\t\t\t\"PolicyVersion\": \"1.2\",\n"
      "\t\t\t\"GWVersion\": \"R81.20\"\n"
      "\t\t},\n"
      "\t\t\"zmUpdatePackages\": {\n" +
      packages +
      "\n"
      "\t\t}\n"
      "\t}\n"
      "}";
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(ReportTest, EmptyOverrideDataAndEmptyPackageTableAreKeptOut) {
  config::SetZmUpdatePackages(utils::ZmUpdatePackages{});
  const Table policy = WithOverrideData("{}");
  const Table profile = WithOverrideData("{}");
  auto [text, err] = Load(&policy, &profile);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text.find("policyOverrides"), std::string::npos) << text;
  EXPECT_EQ(text.find("profileOverrides"), std::string::npos) << text;
  EXPECT_NE(text.find("\"zmUpdatePackages\": {}\n\t}\n}"), std::string::npos) << text;
}

TEST_F(ReportTest, LoadCollectorDataFailures) {
  const Table good = WithOverrideData("{}");
  const Table no_user_override = ParseTable(R"({"targetObjId":"p"})");
  const std::string kMissing = "could not find userOverride key inside policyOverridesObj";
  struct Case {
    std::string name;
    const Table* policy;
    const Table* profile;
    std::optional<std::string> cks;
    bool version_fails;
    bool no_packages;
    std::string error;
    std::vector<std::string> records;  // the error records, in order
  } cases[] = {
      {"policy without userOverride",
       &no_user_override,
       &good,
       "a",
       false,
       false,
       kMissing,
       {"caller=GetPolicyOverrides error=\"failed to retrieve policy overrides " + kMissing,
        "caller=LoadCollectorData error=\"failed to retrieve policy overrides " + kMissing}},
      {"absent profile object",
       &good,
       nullptr,
       "a",
       false,
       false,
       kMissing,
       {"caller=GetProfileOverrides error=\"failed to retrieve profile overrides " + kMissing,
        "caller=LoadCollectorData error=\"failed to retrieve profile overrides " + kMissing}},
      {"no identifiers",
       &good,
       &good,
       std::nullopt,
       false,
       false,
       "could not find CK on gw",
       {"caller=LoadCollectorData error=\"failed to retrieve the CKs list could not find CK on gw"}},
      {"no package table",
       &good,
       &good,
       "a",
       false,
       true,
       "",
       {"caller=LoadCollectorData error=\"packages list is empty"}},
      {"version command fails",
       &good,
       &good,
       "a",
       true,
       false,
       "exit status 1",
       {"caller=LoadCollectorData error=\"failed to get versions exit status 1"}},
  };
  for (const auto& c : cases) {
    sink_ = process_.Restart();
    SetUp();
    if (c.no_packages) config::SetZmUpdatePackages(std::nullopt);
    FakeCks cks(c.cks);
    FakeRunner runner("v", c.version_fails);
    collector::ReportSources sources;
    sources.cks = &cks;
    sources.runner = &runner;
    auto [text, err] = collector::LoadCollectorData(c.policy, c.profile, "p", sources);
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(text, "") << c.name;
    const auto lines = ErrorLines();
    ASSERT_EQ(lines.size(), c.records.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.records[i] + "\""), std::string::npos) << c.name << ": " << lines[i];
    }
  }
}

TEST(ReportSigningTest, CheckReportSigningKey) {
  struct Case {
    std::string key;
    bool ok;
    bool placeholder;
  } cases[] = {
      {"", true, true},
      {"00000000-0000-0000-0000-000000000000", true, true},
      {"79b37bff-8fea-4b7d-8d9a-d21a7357cb2f", true, false},
      {"79B37BFF-8FEA-4B7D-8D9A-D21A7357CB2F", false, false},
      {"79b37bff-8fea-4b7d-8d9a-d21a7357cb2", false, false},
      {"79b37bff-8fea-4b7d-8d9a-d21a7357cb2ff", false, false},
      {"79b37bff-8fea-4b7d-8d9ad-21a7357cb2f", false, false},
      {"79b37bff 8fea 4b7d 8d9a d21a7357cb2f", false, false},
      {"79b37bff-8fea-4b7d-8d9a-d21a7357cb2g", false, false},
      {"{79b37bff-8fea-4b7d-8d9a-d21a7357cb}", false, false},
      {std::string("79b37bff-8fea-4b7d-8d9a-d21a7357cb2\0", 36), false, false},
  };
  for (const auto& c : cases) {
    const utils::Error err = collector::CheckReportSigningKey(c.key);
    EXPECT_EQ(err.ok(), c.ok) << c.key;
    if (!c.ok) {
      EXPECT_EQ(err.message().find(c.key), std::string::npos) << "the key is a secret: " << err.message();
    }
    EXPECT_EQ(collector::IsPlaceholderSigningKey(c.key), c.placeholder) << c.key;
  }
}

// Every report built with the placeholder key says so at level warn; a
// configured key or a failed report leaves no such record.
TEST_F(ReportTest, PlaceholderKeyWarnsWithEachReport) {
  const Table good = WithOverrideData("{}");
  struct Case {
    std::string name;
    std::string configured;  // ReportSigningKey in the configuration
    std::string passed;      // ReportSources::signing_key
    std::optional<std::string> cks;
    int warnings_per_report;
  } cases[] = {
      {"not configured", "", "", "a", 1},
      {"all-zero key configured", "00000000-0000-0000-0000-000000000000", "", "a", 1},
      {"real key configured", "79b37bff-8fea-4b7d-8d9a-d21a7357cb2f", "", "a", 0},
      {"real key passed", "", "79b37bff-8fea-4b7d-8d9a-d21a7357cb2f", "a", 0},
      {"no report built", "", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    sink_ = process_.Restart();
    SetUp();
    auto conf = std::make_unique<config::Configuration>(config::Conf());
    conf->ConfigFile.ReportSigningKey = c.configured;
    config::SetConfiguration(std::move(conf));
    FakeCks cks(c.cks);
    collector::ReportSources sources;
    sources.cks = &cks;
    sources.runner = &runner_;
    sources.signing_key = c.passed;
    for (int report = 0; report < 2; ++report) (void)collector::LoadCollectorData(&good, &good, "p", sources);
    int warnings = 0;
    for (const auto& line : sink_->Lines()) {
      if (line.find("level=warn") == std::string::npos) continue;
      EXPECT_NE(line.find("caller=LoadCollectorData msg=\"ReportSigningKey is not set: "), std::string::npos)
          << c.name << ": " << line;
      ++warnings;
    }
    EXPECT_EQ(warnings, 2 * c.warnings_per_report) << c.name;
  }
}

TEST(ReportPathsTest, UnderTheProductTree) {
  const collector::ReportPaths paths = collector::ReportPathsIn(utils::ProductPaths{"/gw", "/zm", "/gw"});
  EXPECT_EQ(paths.caBundlePath, "/zm/conf/ca-bundle.crt");
  EXPECT_EQ(paths.curlCliPath, "/gw/bin/curl_cli");
  EXPECT_EQ(paths.diagReportPath, "/gw/tmp/vtp_diag.json");
  EXPECT_EQ(paths.gwSettingsPath, "/gw/state/local/REZ/local.gw_set");
  EXPECT_EQ(collector::reportHeader, "Content-type:application/json");
}

}  // namespace
