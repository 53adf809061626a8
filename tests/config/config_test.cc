/*
 * Tests for the configuration module: `config::Load` decoding a JSON file into `ConfigJSON`, the
 * setters and getters of the installed process-wide `Configuration`, and the logger accessors.
 * `Load` answers a value and an error together: a readable file always yields a non-null object,
 * even when decoding fails, while an unreadable path yields null. Each test that touches the
 * global object calls `ResetConfiguration` first and last, so state does not leak between tests.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using config::ConfigJSON;
using testing_support::TempDir;
using testing_support::WriteFile;

// The expected result of `kFullText`; the second policy entry has no `MapFilePath`, so it decodes
// to an empty string.
const ConfigJSON kFull{8080,  "127.0.0.1",    "svc.log", "1.2",
                       "3.4", "https://diag", "5",       {{"/rez/a.set", "/rez/a.map"}, {"/rez/b.set", ""}},
                       "k-1"};

constexpr const char* kFullText =
    R"({"Port":8080,"IPAddress":"127.0.0.1","LogFilePath":"svc.log","PolicyVersion":"1.2",)"
    R"("ProfileVersion":"3.4","DravoDiagServiceUrl":"https://diag","MtVersion":"5",)"
    R"("GlobalPolicy":[{"FwSetFilePath":"/rez/a.set","MapFilePath":"/rez/a.map"},{"FwSetFilePath":"/rez/b.set"}],)"
    R"("ReportSigningKey":"k-1"})";

TEST(Load, DecodesTheConfigurationFile) {
  struct Case {
    std::string text;
    ConfigJSON want;
    bool error;
  };
  // Keys match regardless of case, unknown keys are skipped, text after the first JSON value is
  // ignored, and a later duplicate key wins. For example, `{"Port":1,"port":2}` gives `Port` 2.
  // Type errors still leave other fields decoded: `MtVersion` stays "5" beside a string `Port`.
  // `2147483648` is one past the largest 32-bit signed int.
  const Case cases[] = {
      {kFullText, kFull, false},
      {R"({"port":8080,"ipaddress":"127.0.0.1","logfilepath":"svc.log","policyversion":"1.2",)"
       R"("PROFILEVERSION":"3.4","dravodiagserviceurl":"https://diag","mtversion":"5","Unknown":[1,{}],)"
       R"("globalpolicy":[{"fwsetfilepath":"/rez/a.set","mapfilepath":"/rez/a.map"},{"FwSetFilePath":"/rez/b.set"}],)"
       R"("reportsigningkey":"k-1"})",
       kFull, false},
      {std::string(kFullText) + R"({"Port":1})", kFull, false},
      {std::string(kFullText) + "\n# not JSON", kFull, false},
      {R"({"Port":1,"port":2})", ConfigJSON{2, "", "", "", "", "", "", {}, ""}, false},
      {"null", ConfigJSON{}, false},
      {R"({"Port":null,"MtVersion":"5"})", ConfigJSON{0, "", "", "", "", "", "5", {}, ""}, false},
      {R"({"Port":"8080","MtVersion":"5"})", ConfigJSON{0, "", "", "", "", "", "5", {}, ""}, true},
      {R"({"Port":1.5})", ConfigJSON{}, true},
      {R"({"Port":2147483648})", ConfigJSON{}, true},
      {R"({"MtVersion":5})", ConfigJSON{}, true},
      {R"({"GlobalPolicy":["/rez/a.set"]})", ConfigJSON{0, "", "", "", "", "", "", {{}}, ""}, true},
      {"[]", ConfigJSON{}, true},
      {R"({"Port":1,)", ConfigJSON{}, true},
      {"", ConfigJSON{}, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same path is rewritten for every case, so each `Load` sees only that case's text.
    WriteFile(dir.Sub("conf/c.json"), c.text);
    const auto [conf, err] = config::Load(dir.Sub("conf/c.json"));
    // Even failing decodes answer a non-null object, which is then compared field by field.
    ASSERT_NE(conf, nullptr) << "input: " << c.text;
    EXPECT_EQ(static_cast<bool>(err), c.error) << "input: " << c.text << " error: " << err.message();
    EXPECT_TRUE(conf->ConfigFile == c.want) << "input: " << c.text;
  }
}

TEST(Load, FailsOnFilesThatCannotBeRead) {
  TempDir dir;
  const auto missing = config::Load(dir.Sub("conf/none.json"));
  EXPECT_EQ(missing.value, nullptr);
  // A missing file gives no object and an "open <path>: …" message.
  EXPECT_EQ(missing.error.message(), "open " + dir.Sub("conf/none.json") + ": no such file or directory");

  // An empty -conf names the directory itself.
  std::filesystem::create_directories(dir.Sub("conf"));
  // A directory opens but cannot be read, so an object comes back with a "read <path>: …" error.
  const auto directory = config::Load(dir.Sub("conf/"));
  EXPECT_NE(directory.value, nullptr);
  EXPECT_EQ(directory.error.message(), "read " + dir.Sub("conf/") + ": is a directory");
}

TEST(Configuration, AccessorsWriteTheInstalledObject) {
  testing_support::ResetConfiguration();
  auto conf = std::make_unique<config::Configuration>();
  conf->ConfigFile.Port = 81;
  conf->LastReloadMsg = "from file";
  // The setters that follow change the installed object in place, and `Conf` returns a copy
  // holding all of them.
  config::SetConfiguration(std::move(conf));
  config::SetGwVersion("R81");
  config::SetGwApiVer("2.0");
  config::SetVexalTakeNum("N/A");
  config::SetZmUpdatePackages(utils::ZmUpdatePackages{{"0", {"BUNDLE_X", "7"}}});
  config::SetIsTraditionalPolicyEnabled(true);
  config::SetInPolicyInst(true);

  const config::Configuration c = config::Conf();
  EXPECT_EQ(c.ConfigFile.Port, 81);
  EXPECT_EQ(c.LastReloadMsg, "from file");
  EXPECT_EQ(c.GwVersion, "R81");
  EXPECT_EQ(c.GwApiVer, "2.0");
  EXPECT_EQ(c.VexalTakeNum, "N/A");
  ASSERT_TRUE(c.ZmUpdatePackages.has_value());
  EXPECT_EQ(c.ZmUpdatePackages->at("0").Take, "7");
  EXPECT_TRUE(c.InPolicyInst);
  // Never set here, so it keeps its default of false.
  EXPECT_FALSE(c.LastReloadVerFail);
  EXPECT_TRUE(config::GetIsTraditionalPolicyEnabled());
  // Only the traditional-policy flag was set; the other mode flags stay false.
  EXPECT_FALSE(config::GetIsGlobalPolicyEnabled());
  EXPECT_FALSE(config::GetIsTpCollectorEnabled());

  testing_support::ResetConfiguration();
  EXPECT_EQ(config::Conf().ConfigFile.Port, 0);
  EXPECT_FALSE(config::Conf().ZmUpdatePackages.has_value());
  EXPECT_FALSE(config::GetInPolicyInst());
  EXPECT_FALSE(config::GetIsTraditionalPolicyEnabled());
}

TEST(Configuration, ReadersSeeWholeReloadMessages) {
  testing_support::ResetConfiguration();
  // Long strings make a partly copied message easy to spot as a mixed or wrongly sized value.
  const std::string a(4096, 'a'), b(4096, 'b');
  config::SetLastReloadMsg(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      config::SetLastReloadMsg(i % 2 ? a : b);
      config::SetLastReloadVerFail(i % 2);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Odd and even iterations check both reading paths, the getter and a copy of the whole object.
    const std::string msg = i % 2 ? config::GetLastReloadMsg() : config::Conf().LastReloadMsg;
    ASSERT_TRUE(msg == a || msg == b) << "a torn message of size " << msg.size();
    (void)config::GetLastReloadVerFail();
  }
  // The writer is stopped and joined before the reset, so it cannot write into the reset state.
  stop = true;
  writer.join();
  testing_support::ResetConfiguration();
}

TEST(GetLogger, NamesTheCallingFunction) {
  auto sink = std::make_shared<testing_support::CaptureSink>();
  config::SetLogger(utils::Logger(sink, utils::LogLevel::kDebug));
  config::GetLogger().Info("msg", "hello");
  config::BaseLogger().Info("msg", "base");
  // Restores the default logger; the capture sink keeps the lines already written.
  testing_support::ResetConfiguration();
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // `GetLogger` tags each line with the calling function, here gtest's `TestBody`; `BaseLogger`
  // adds no `caller` field.
  EXPECT_NE(lines[0].find(" caller=TestBody msg=hello"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("caller="), std::string::npos) << lines[1];
}

}  // namespace
