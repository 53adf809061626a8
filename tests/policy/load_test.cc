/*
 * Tests policy::Load across its modes: 1 with VexalNoneModeMap, 2 with VexalTraditionalModeMap, 3
 * with VexalVeridaneModeMap, and undefined values. The fixture gives each test a temporary process
 * tree, a log sink, a real Tracker with only its paths set, and a bin/tolvane script. Each test
 * writes the key maps and state files it needs, calls Load with stdout or stderr captured, and
 * checks the error, whether a manager was returned, the profile handler's answers, the log records
 * in order and the version findings. Every failed load answers a null manager.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "policy/policy.h"
#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "policy/veridane_handler.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::CaptureSink;
using testing_support::ProcessState;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kMap[] = R"({"k":{"path":"a/b","default":"d"}})";

constexpr char kDeactivated[] = "traditional mode was deactivated via configuration file.";

class PolicyLoad : public ::testing::Test {
 protected:
  // The set files here are JSON already, so the tree's converter copies.
  PolicyLoad() {
    tolvane_wrapper::Options watching;
    watching.paths = process_.paths();
    tracker_ = std::make_unique<tolvane_wrapper::Tracker>(std::move(watching));
    // The script copies its second argument onto its fourth, and owner_all lets the process run
    // it.
    WriteFile(gw_.Sub("bin/tolvane"), "#!/bin/sh\nexec cp \"$2\" \"$4\"\n");
    std::filesystem::permissions(gw_.Sub("bin/tolvane"), std::filesystem::perms::owner_all);
  }

  // Key maps are looked up under conf/ by mode-specific names, such as VexalNoneModeMap.
  void WriteMap(const std::string& name, const std::string& text) { WriteFile(gw_.Sub("conf/" + name), text); }
  std::string State() const { return gw_.Sub("state"); }

  // The log lines that hold text, in order.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  ProcessState process_;
  const TempDir& gw_ = process_.gw();
  std::shared_ptr<CaptureSink> sink_ = process_.sink();
  std::unique_ptr<tolvane_wrapper::Tracker> tracker_;
};

TEST_F(PolicyLoad, EmptyStateDirFailsBeforeAnyFileIsRead) {
  // No key map exists: an attempt to read one would answer its open error.
  config::SetIsTraditionalPolicyEnabled(true);
  for (policy::Mode mode : {1, 2, 3, 0}) {
    testing::internal::CaptureStdout();
    const auto [loaded, err] = policy::Load(mode, "", "updates", process_.paths(), *tracker_, {});
    const auto& manager = loaded.manager;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "mode " << mode;
    EXPECT_EQ(err.message(), "got empty stateDir") << "mode " << mode;
    EXPECT_EQ(manager, nullptr) << "mode " << mode;
  }
}

// None mode loads its key map and exposes it as the URL resolver map, with no profiles and no
// policy JSON. Diagnostics, profile names and all-profile queries are refused, while a
// single-profile query answers an empty string without error.
TEST_F(PolicyLoad, NoneModeAnswersOnlyItsKeyMap) {
  WriteMap("VexalNoneModeMap", kMap);
  testing::internal::CaptureStdout();
  const auto [loaded, err] = policy::Load(policy::kModeNone, State(), "", process_.paths(), *tracker_, {});
  const auto& manager = loaded.manager;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "loading none (TP Off) policy...\nloading global policy...\n");
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(manager, nullptr);
  const policy::ProfilesHandler& h = *manager->Profile;

  EXPECT_EQ(h.GetMode(), 1);
  EXPECT_EQ(h.GetNumOfProfiles(), 0);
  EXPECT_EQ(h.GetPolicyJSON(), nullptr);
  ASSERT_NE(h.GetURLResolverMap(), nullptr);
  EXPECT_EQ(h.GetURLResolverMap()->at("k").Path, "a/b");
  EXPECT_EQ(h.GetCollectorJson().error.message(), "diagnosis are not supported on None (TP Off) mode");
  EXPECT_EQ(h.GetProfileName().error.message(), "profiles are not supported on None (TP Off) mode");
  const auto all = h.GetLocalSetAllProfilesValue("k");
  EXPECT_EQ(all.error.message(), "not supported on None (TP Off) mode");
  EXPECT_FALSE(all.value.has_value());
  const auto one = h.GetLocalSetProfileValue(0, "k");
  EXPECT_FALSE(one.error);
  EXPECT_EQ(one.value, "");

  const auto info = LinesWith("level=info");
  // Exactly four info records in this order: the None handler's start and done, then the global
  // handler's start and done.
  ASSERT_EQ(info.size(), 4u);
  const char* const want[] = {
      R"(caller=Load msg="NoneModeHandler.Load Start")", R"(caller=Load msg="profilesHandler.Load done")",
      R"(caller=Load msg="GlobalPolicyHandler.Load Start")", R"(caller=Load msg="globalPolicy.Load done")"};
  for (size_t i = 0; i < info.size(); ++i) {
    EXPECT_NE(info[i].find(want[i]), std::string::npos) << info[i];
  }
}

TEST_F(PolicyLoad, KeyMapFailuresFailTheLoad) {
  struct Case {
    policy::Mode mode;
    const char* map_name;
    const char* text;  // nullptr: no file
    std::string error;
  };
  const std::string conf = gw_.Sub("conf/");
  // Each mode reads only its own map: an absent file gives the open error with its full path, and
  // bad content gives the decoding or default error.
  const Case cases[] = {
      {1, "VexalNoneModeMap", nullptr, "open " + conf + "VexalNoneModeMap: no such file or directory"},
      {1, "VexalNoneModeMap", R"({"k":{"default":0}})", "invalid default value for key: k"},
      {2, "VexalTraditionalModeMap", nullptr, "open " + conf + "VexalTraditionalModeMap: no such file or directory"},
      {2, "VexalTraditionalModeMap", "[", "unexpected end of JSON input"},
      {3, "VexalVeridaneModeMap", nullptr, "open " + conf + "VexalVeridaneModeMap: no such file or directory"},
      {3, "VexalVeridaneModeMap", R"({"k":{"default":[]}})", "invalid default value for key: k"},
  };
  // Enabled so that mode 2 reaches its key map instead of loading as switched off.
  config::SetIsTraditionalPolicyEnabled(true);
  for (const auto& c : cases) {
    std::filesystem::remove_all(gw_.Sub("conf"));
    if (c.text != nullptr) WriteMap(c.map_name, c.text);
    testing::internal::CaptureStdout();
    const auto [loaded, err] = policy::Load(c.mode, State(), "", process_.paths(), *tracker_, {});
    const auto& manager = loaded.manager;
    // The printed progress is discarded; only the error and the manager are checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message(), c.error) << c.map_name << ": " << (c.text ? c.text : "(none)");
    EXPECT_EQ(manager, nullptr) << c.map_name;
  }
  // No case reached the global policy load, since the key map failure ends the load first.
  EXPECT_TRUE(LinesWith("globalPolicy.Load done").empty());
}

// Traditional policy is not enabled here, so the load succeeds with a handler of mode 2 whose
// profile queries all answer the deactivation message and which has neither policy JSON nor key
// map. Global policy is off as well, giving two warnings in this order.
TEST_F(PolicyLoad, TraditionalModeSwitchedOffLoadsNothingAndRefusesProfiles) {
  // No key map: a switched-off load must not look for one.
  testing::internal::CaptureStdout();
  const auto [loaded, err] = policy::Load(policy::kModeTraditional, State(), "", process_.paths(), *tracker_, {});
  const auto& manager = loaded.manager;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "loading traditional policy...\nloading global policy...\n");
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(manager, nullptr);
  const policy::ProfilesHandler& h = *manager->Profile;

  EXPECT_EQ(h.GetMode(), 2);
  EXPECT_EQ(h.GetNumOfProfiles(), 0);
  EXPECT_EQ(h.GetProfileName().error.message(), kDeactivated);
  EXPECT_EQ(h.GetLocalSetProfileValue(0, "k").error.message(), kDeactivated);
  const auto all = h.GetLocalSetAllProfilesValue("k");
  EXPECT_EQ(all.error.message(), kDeactivated);
  EXPECT_FALSE(all.value.has_value());
  EXPECT_EQ(h.GetCollectorJson().error.message(), "diagnosis are not supported on traditional mode");
  EXPECT_EQ(h.GetPolicyJSON(), nullptr);
  EXPECT_EQ(h.GetURLResolverMap(), nullptr);

  const auto warn = LinesWith("level=warn");
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_NE(warn[0].find(R"(caller=Load warning="traditional policy is disabled")"), std::string::npos) << warn[0];
  EXPECT_NE(warn[1].find(R"(caller=Load warning="global policy is disabled")"), std::string::npos) << warn[1];
}

// With the map and a local.set whose malware_profiles list is empty, the load succeeds with zero
// profiles and the name "null". The key map is read, as its single record shows, yet the handler
// exposes no URL resolver map.
TEST_F(PolicyLoad, TraditionalModeWithoutProfilesNamesNone) {
  config::SetIsTraditionalPolicyEnabled(true);
  WriteMap("VexalTraditionalModeMap", kMap);
  std::filesystem::create_directories(gw_.Sub("rez"));
  WriteFile(State() + "/local.set", R"({"additional_settings":{"malware_profiles":[]}})");
  testing::internal::CaptureStdout();
  const auto [loaded, err] = policy::Load(policy::kModeTraditional, State(), "", process_.paths(), *tracker_, {});
  const auto& manager = loaded.manager;
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  const policy::ProfilesHandler& h = *manager->Profile;
  EXPECT_EQ(h.GetNumOfProfiles(), 0);
  const auto name = h.GetProfileName();
  EXPECT_FALSE(name.error);
  EXPECT_EQ(name.value, "null");
  EXPECT_EQ(h.GetURLResolverMap(), nullptr);
  EXPECT_EQ(LinesWith(R"(msg="TraditionalModeHandler.Load InitKeysMap done")").size(), 1u);
}

TEST_F(PolicyLoad, VeridaneModeReadsItsKeyMapThenFailsInAssembly) {
  WriteMap("VexalVeridaneModeMap", kMap);
  // An empty state directory: the assembly fails on its first state file.
  const std::string missing = "open " + State() + "/local.SimplifiedThreatPolicy.json: no such file or directory";
  testing::internal::CaptureStdout();
  const auto [loaded, err] = policy::Load(policy::kModeVeridane, State(), "", process_.paths(), *tracker_, {});
  const auto& manager = loaded.manager;
  const std::string printed = testing::internal::GetCapturedStdout();
  // Only the start of the text is fixed, since the failing assembly may print more.
  EXPECT_EQ(printed.rfind("loading selvane policy...\n", 0), 0u) << printed;
  EXPECT_EQ(err.message(), missing);
  EXPECT_EQ(manager, nullptr);
  // The failure comes before the profile handler reports done.
  EXPECT_TRUE(LinesWith("profilesHandler.Load done").empty());

  // The handler's own load answers the assembly's error and no handler.
  testing::internal::CaptureStdout();
  const auto [alone, alone_err] = policy::VeridaneHandler::Load(State(), "", process_.paths(), *tracker_, {});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(alone_err.message(), missing);
  EXPECT_EQ(alone.handler, nullptr);
}

// The reload reports what the version checks found also when the load then
// fails: here the profile's template is missing.
TEST_F(PolicyLoad, VeridaneLoadAnswersItsVersionFindingsAlsoWhenItFails) {
  WriteMap("VexalVeridaneModeMap", kMap);
  WriteFile(State() + "/local.SimplifiedThreatPolicy.json",
            R"([{"objId":"pol","threatPreventionMainProfile":"prof"}])");
  WriteFile(State() + "/local.dynamic_overrides.json",
            R"([{"targetObjId":"prof","userOverride":{"metaInfo":{"templateName":"tmpl"}}},)"
            R"({"targetObjId":"pol","userOverride":{}}])");
  policy::VersionInputs versions;
  versions.ProfileVersion = "2.0";  // the profile names none, so it is 1.0.0: another major version
  testing::internal::CaptureStdout();
  const auto [loaded, err] = policy::Load(policy::kModeVeridane, State(), "", process_.paths(), *tracker_, versions);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(err.message().find("tmpl.json"), std::string::npos) << err.message();
  EXPECT_EQ(loaded.manager, nullptr);
  EXPECT_TRUE(loaded.versions.version_failure);
  EXPECT_EQ(loaded.versions.notice.rfind("Policy installation failed due to components incompatibility", 0), 0u)
      << loaded.versions.notice;
}

// Memory that runs out anywhere in a load fails that load like any other
// error, findings kept, instead of ending the service.
TEST_F(PolicyLoad, RunningOutOfMemoryFailsTheLoadAndKeepsItsFindings) {
  WriteMap("VexalVeridaneModeMap", kMap);
  WriteFile(State() + "/local.SimplifiedThreatPolicy.json",
            R"([{"objId":"pol","threatPreventionMainProfile":"prof"}])");
  WriteFile(State() + "/local.dynamic_overrides.json",
            R"([{"targetObjId":"prof","userOverride":{}},{"targetObjId":"pol","userOverride":{}}])");
  policy::VersionInputs versions;
  versions.ProfileVersion = "2.0";  // another major version than the management's 1.0.0
  // Counts calls to the sink, to show that the finding was reported exactly once before the throw.
  int told = 0;
  // The first thing the load allocates after its finding fails.
  versions.sink = [&told](const policy::VersionOutcome&) {
    ++told;
    throw std::bad_alloc();
  };
  testing::internal::CaptureStdout();
  const auto [loaded, err] = policy::Load(policy::kModeVeridane, State(), "", process_.paths(), *tracker_, versions);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.message(), "not enough memory to load the policy");
  EXPECT_EQ(loaded.manager, nullptr);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(loaded.versions.version_failure);
  EXPECT_EQ(loaded.versions.notice.rfind("Policy installation failed due to components incompatibility", 0), 0u)
      << loaded.versions.notice;
}

// Modes 0, 4 and -1 are all undefined: each writes one stamped "type undefined" line to stderr and
// fails with the supported-modes message and no manager.
TEST_F(PolicyLoad, UndefinedModeIsAnErrorNotAHandler) {
  // The pattern matches a date and time in YYYY/MM/DD HH:MM:SS form, then the text and a single
  // newline, and nothing else.
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} type undefined\n)");
  for (policy::Mode mode : {0, 4, -1}) {
    testing::internal::CaptureStderr();
    const auto [loaded, err] = policy::Load(mode, State(), "", process_.paths(), *tracker_, {});
    const auto& manager = loaded.manager;
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(stderr_text, stamped)) << "mode " << mode << ": " << stderr_text;
    EXPECT_EQ(err.message(), "illegal policy mode (supported modes are NONE, TRADITIONAL and VERIDANE).")
        << "mode " << mode;
    EXPECT_EQ(manager, nullptr) << "mode " << mode;
  }
}

}  // namespace
