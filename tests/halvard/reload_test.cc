/*
 * Tests the /reload handler and the current-policy file helpers against recording fakes.
 * ReloadWorld builds a temporary product tree, sets the global current mode, and hands out
 * HandlerDeps whose load_policy, send_event and send_report_by_policy_change fakes record what
 * each reload asked of them. Each test builds Handlers from those deps and drives ReloadHandler
 * through Reload. It then checks the response, the global mode and the config reload fields, the
 * captured log, and the current-policy file on disk. Report-change uploads are awaited with
 * WaitFor under mu_. The last two tests exercise UpdateCurrentPolicyType (links, modes, leftovers)
 * and ReadCurrentPolicyType (parsing and error prefixes) directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>

#include "config/config.h"
#include "halvard/current_policy.h"
#include "halvard/handlers.h"
#include "policy/policy.h"
#include "policy/version_checks.h"
#include "tests/halvard/fakes.h"
#include "tests/support/test_support.h"

namespace {

using halvard_test::FakeProfiles;
using halvard_test::MakeManager;
using testing_support::ProcessState;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// One call into the fake load_policy, as recorded in calls_; the defaulted == lets EXPECT_EQ
// compare whole vectors of calls against a case's expected loads.
struct LoadCall {
  policy::Mode mode;
  std::string state_dir, updates_dir;
  bool in_policy_inst;  // as the version checks were told
  bool operator==(const LoadCall&) const = default;
};

// What one reload sees: a product tree named by GWDIR with its current-policy
// file's folder, a fresh configuration, the current mode, and fakes that
// record what the reload asked of them.
struct ReloadWorld {
  // The current mode is process-wide, so every world sets it first; the rez folder is created so
  // the current-policy file has a directory to be written into.
  explicit ReloadWorld(policy::Mode mode = policy::kModeNone) {
    halvard::SetCurrentMode(mode);
    std::filesystem::create_directories(gw_.Sub("rez"));
  }

  // The fake load records every call, then answers with found_ as its version findings even when
  // it fails, so those findings reach the handler on failed reloads too.
  halvard::HandlerDeps Deps() {
    halvard::HandlerDeps deps;
    deps.transform = [](const std::string&, const utils::Logger&, const std::string&, const std::string&) {
      return std::string();
    };
    deps.load_policy = [this](policy::Mode mode, const std::string& state, const std::string& updates,
                              const policy::VersionInputs& versions) {
      calls_.push_back({mode, state, updates, versions.InPolicyInst});
      utils::Result<policy::LoadOutcome> out;
      out.value.versions = found_;
      // An empty state dir is the fake's only failure; its message comes back as the "error:got
      // empty stateDir" event in the "no parameters" case.
      if (state.empty()) {
        out.error = utils::Error("got empty stateDir");
        return out;
      }
      auto profiles = std::make_unique<FakeProfiles>();
      profiles->mode = mode;
      // Generations are named by the call count so far: the first load yields "gen1", which
      // ProfileInForce reports in VersionFailureAndVeridaneReports.
      profiles->name = "gen" + std::to_string(calls_.size());
      // collector_ is read at load time, so changing it between reloads changes the report of the
      // generations loaded afterwards only.
      profiles->collector = collector_;
      out.value.manager = MakeManager(std::move(profiles));
      return out;
    };
    deps.send_event = [this](bool is_error, const std::string& text) {
      // Events are kept as "error:" or "info:" plus the text, so tests can compare them as
      // strings.
      events_.push_back((is_error ? "error:" : "info:") + text);
    };
    deps.convert_report = [](const std::string& r) { return utils::Result<std::string>{r, {}}; };
    deps.send_report = [](const std::string&) {};
    // These records are awaited from the test thread with WaitFor, so both the push here and every
    // read take mu_.
    deps.send_report_by_policy_change = [this](const std::string& prev, const std::string& next) {
      std::lock_guard<std::mutex> lock(mu_);
      report_changes_.push_back(prev + "->" + next);
    };
    // The handler gets the world's own file path and product paths, keeping every write inside the
    // temporary tree.
    deps.current_policy_path = path_;
    deps.paths = process_.paths();
    return deps;
  }

  // Builds a /reload request with the given query parameters, runs it through ReloadHandler and
  // returns the filled response.
  utils::HttpResponse Reload(halvard::Handlers& h, std::multimap<std::string, std::string> params) {
    utils::HttpRequest req;
    req.path = "/reload";
    req.params = std::move(params);
    utils::HttpResponse res;
    h.ReloadHandler(req, res);
    return res;
  }

  // The name /profile answers: which policy is in force.
  static std::string ProfileInForce(halvard::Handlers& h) {
    utils::HttpResponse res;
    // An empty request suffices; the body is the name of the profiles in force, e.g. "gen1" or
    // "Recommended".
    h.VexalGetProfileHandler({}, res);
    return res.body;
  }

  // Declared first because gw_, sink_ and path_ below are initialised from it, and members
  // initialise in declaration order.
  ProcessState process_{utils::LogLevel::kInfo};
  const TempDir& gw_ = process_.gw();
  std::shared_ptr<testing_support::CaptureSink> sink_ = process_.sink();
  std::string path_ = gw_.Sub("rez/vexal_current_policy");
  std::vector<LoadCall> calls_;
  std::vector<std::string> events_;
  std::mutex mu_;
  std::vector<std::string> report_changes_;
  policy::VersionOutcome found_;          // what every load's version checks find
  std::string collector_ = R"({"r":1})";  // the report of the policies loaded next
};

// Lets TEST_F bodies use the world's members directly; the fixture starts in kModeNone.
class ReloadTest : public ::testing::Test, public ReloadWorld {};

// Each case reloads once in a world of its own, starting in mode_before.
TEST(Reload, Outcomes) {
  // Expected results of one reload. In these cases the requests without a "mode" parameter end
  // with GetInPolicyInst true, the ones that give a mode with false.
  struct Case {
    std::string name;
    policy::Mode mode_before;
    std::multimap<std::string, std::string> params;
    int status;
    std::string body;
    policy::Mode mode_after;
    bool in_policy_inst;
    std::vector<LoadCall> loads;  // $GWDIR stands for the world's product tree
    std::vector<std::string> events;
    std::string file;  // the current-policy file written, $GWDIR as above; empty: none
  } cases[] = {
      {"no parameters",
       policy::kModeNone,
       {},
       500,
       "Internal server error",
       policy::kModeNone,
       true,
       {{policy::kModeNone, "", "", true}},
       {"error:got empty stateDir"},
       ""},
      {"bad mode", policy::kModeNone, {{"mode", "veridane"}}, 400, "Bad request", policy::kModeNone, false, {}, {}, ""},
      {"traditional",
       policy::kModeNone,
       {{"mode", "TRADITIONAL"}, {"state_dir", "$GWDIR/state/local/REZ"}},
       200,
       "Policy was successfully reloaded. Mode: TRADITIONAL",
       policy::kModeTraditional,
       false,
       {{policy::kModeTraditional, "$GWDIR/state/local/REZ", "", false}},
       {},
       "{\n \"PolicyType\": \"TRADITIONAL\",\n \"StateDir\": \"$GWDIR/state/local/REZ\",\n \"UpdatesDir\": \"\"\n}"},
      {"current mode kept, policy installation",
       policy::kModeTraditional,
       {{"state_dir", "/opt/<x>&y"}, {"updates_dir", "$GWDIR/u"}},
       200,
       "Policy was successfully reloaded. Mode: TRADITIONAL",
       policy::kModeTraditional,
       true,
       {{policy::kModeTraditional, "/opt/<x>&y", "$GWDIR/u", true}},
       {},
       "{\n \"PolicyType\": \"TRADITIONAL\",\n \"StateDir\": \"/opt/\\u003cx\\u003e\\u0026y\",\n \"UpdatesDir\": "
       "\"$GWDIR/u\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case resets the global mode and gives each case its own tree, file and
    // recorders.
    ReloadWorld w(c.mode_before);
    const std::string gwdir = w.gw_.path().string();
    // Replaces every "$GWDIR" in expected text with this world's tree path, so expected paths and
    // file contents can be written once.
    const auto expand = [&](std::string text) { return std::regex_replace(text, std::regex("\\$GWDIR"), gwdir); };
    // Handlers start with no manager, so a failed load leaves nothing in force.
    halvard::Handlers h(config::BaseLogger(), nullptr, w.Deps());

    const auto res = w.Reload(h, c.params);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(halvard::CurrentMode(), c.mode_after);
    EXPECT_EQ(config::GetInPolicyInst(), c.in_policy_inst);
    std::vector<LoadCall> loads = c.loads;
    for (auto& load : loads) {
      load.state_dir = expand(load.state_dir);
      load.updates_dir = expand(load.updates_dir);
    }
    EXPECT_EQ(w.calls_, loads);
    EXPECT_EQ(w.events_, c.events);
    // No case sets found_, so no version notice is ever left behind.
    EXPECT_EQ(config::GetLastReloadMsg(), "");
    // Every reload ends with its timing record, bad requests included.
    size_t timings = 0;
    // Counts the handler's timing lines in the captured log; every case, refused or failed, must
    // produce exactly one.
    for (const auto& line : w.sink_->Lines()) {
      if (line.find("caller=ReloadHandler event=\"processed in ") != std::string::npos) ++timings;
    }
    EXPECT_EQ(timings, 1u);

    // Refused and failed reloads write no current-policy file at all.
    if (c.file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(w.path_));
      continue;
    }
    EXPECT_EQ(ReadFile(w.path_), expand(c.file));
    // The file reads back as written; mode 0644.
    auto [current, err] = halvard::ReadCurrentPolicyType(w.path_, w.process_.paths());
    EXPECT_FALSE(err);
    EXPECT_EQ(current.mode, c.mode_after);
    struct stat st {};
    ASSERT_EQ(stat(w.path_.c_str(), &st), 0);
    // A new file's permission is 0644 less the process umask; the lambda reads the umask by
    // setting 0 and restoring the old value, e.g. umask 022 gives 0644 and 077 gives 0600.
    EXPECT_EQ(
        st.st_mode & 0777, 0644 & ~[] {
          mode_t m = umask(0);
          umask(m);
          return m;
        }());
  }
}

TEST_F(ReloadTest, VersionFailureAndVeridaneReports) {
  halvard::Handlers h(config::BaseLogger(), nullptr, Deps());
  // Findings with the failure flag set make the reload answer 404 with the "Policy failed but
  // successfully reloaded" body, yet the new generation stays in force.
  found_ = {"incompatible", true};
  auto res = Reload(h, {{"mode", "VERIDANE"}, {"state_dir", "/s/state/local"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Policy failed but successfully reloaded. Mode: VERIDANE");
  EXPECT_EQ(halvard::CurrentMode(), policy::kModeVeridane);
  EXPECT_EQ(ProfileInForce(h), "gen1");  // in force all the same
  EXPECT_EQ(config::GetLastReloadMsg(), "incompatible");
  EXPECT_TRUE(config::GetLastReloadVerFail());
  // A newer upload replaces one still waiting; this one must have started.
  EXPECT_TRUE(testing_support::WaitFor([this] {
    std::lock_guard<std::mutex> lock(mu_);
    return report_changes_.size() == 1;
  }));
  // A notice alone still reloads with 200, and is served until the next reload.
  found_ = {"compatibility mode", false};
  res = Reload(h, {{"mode", "VERIDANE"}, {"state_dir", "/s/state/local"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(config::GetLastReloadMsg(), "compatibility mode");
  EXPECT_FALSE(config::GetLastReloadVerFail());
  // Clearing found_ makes the NONE reload a plain success; per the check at the end, it starts no
  // upload.
  found_ = {};
  res = Reload(h, {{"mode", "NONE"}, {"state_dir", "/s/state/local"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(testing_support::WaitFor([this] {
    std::lock_guard<std::mutex> lock(mu_);
    return report_changes_.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mu_);
  // Sorted so the comparison does not depend on the order in which the asynchronous uploads
  // recorded themselves.
  std::sort(report_changes_.begin(), report_changes_.end());
  // From no policy the previous report is empty; a reload into NONE starts none.
  EXPECT_EQ(report_changes_, (std::vector<std::string>{R"(->{"r":1})", R"({"r":1}->{"r":1})"}));
}

// A reload that fails still leaves what its version checks found, and a
// refused one clears what the last reload left.
TEST_F(ReloadTest, FailedReloadsKeepTheirFindings) {
  halvard::Handlers h(config::BaseLogger(), nullptr, Deps());
  found_ = {"incompatible", true};
  // An empty state_dir makes the fake load fail with 500, but the handler still stores the
  // findings the load returned.
  auto res = Reload(h, {{"mode", "VERIDANE"}, {"state_dir", ""}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(config::GetLastReloadMsg(), "incompatible");
  EXPECT_TRUE(config::GetLastReloadVerFail());
  EXPECT_TRUE(config::GetInPolicyInst());
  // A lowercase mode is refused with 400 and clears the message, the failure flag and InPolicyInst
  // left by the failed reload.
  res = Reload(h, {{"mode", "veridane"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(config::GetLastReloadMsg(), "");
  EXPECT_FALSE(config::GetLastReloadVerFail());
  EXPECT_FALSE(config::GetInPolicyInst());
}

// A notice is readable at /reload_msg as soon as a check decides it, while
// the load goes on.
TEST_F(ReloadTest, ANoticeIsServedWhileTheReloadRuns) {
  // release keeps the fake load blocked; noticed tells the test thread that the notice has been
  // handed over.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> noticed;
  halvard::HandlerDeps deps = Deps();
  deps.load_policy = [released, &noticed](policy::Mode, const std::string&, const std::string&,
                                          const policy::VersionInputs& versions) {
    // versions.sink hands a finding to the handler in the middle of the load, before the load
    // returns.
    versions.sink({"compatibility mode", false});
    noticed.set_value();
    released.wait();
    utils::Result<policy::LoadOutcome> out;
    out.value.manager = MakeManager(std::make_unique<FakeProfiles>());
    out.value.versions = {"compatibility mode", false};
    return out;
  };
  halvard::Handlers h(config::BaseLogger(), nullptr, std::move(deps));
  // The reload runs on its own thread so this thread can query /reload_msg while the load waits;
  // release must be set before reload.get(), or both threads wait forever.
  auto reload = std::async(std::launch::async, [&] {
    return Reload(h, {{"mode", "VERIDANE"}, {"state_dir", "/s/state/local"}});
  });
  noticed.get_future().wait();
  utils::HttpResponse msg;
  h.VexalGetReloadMsgHandler({}, msg);
  EXPECT_EQ(msg.body, "compatibility mode");
  release.set_value();
  EXPECT_EQ(reload.get().status, 200);
  EXPECT_EQ(config::GetLastReloadMsg(), "compatibility mode");
}

// The checks hand each finding on as they decide it: what the reload fields
// hold when the engine check runs is the notice of the checks before it.
TEST_F(ReloadTest, VersionChecksWriteTheReloadFieldsAsTheyGo) {
  // The configured versions feed the expected notice: ProfileVersion "1.2" and VexalTakeNum "7"
  // appear as "(Gateway has Take7, internal version 1.2)".
  auto conf = std::make_unique<config::Configuration>();
  conf->ConfigFile.ProfileVersion = "1.2";
  conf->ConfigFile.PolicyVersion = "1.0";
  conf->ConfigFile.MtVersion = "1.0";
  conf->GwApiVer = "1.0";
  conf->VexalTakeNum = "7";
  config::SetConfiguration(std::move(conf));
  // Builds a policy map whose userOverride data carries version v under simplified_tp_dc.metaInfo;
  // the checks get "1.4" as the first map and "1.0" as the second.
  auto with_version = [](const std::string& v) {
    return std::map<std::string, nlohmann::json>{
        {"userOverride", nlohmann::json{{"data", {{"simplified_tp_dc", {{"metaInfo", {{"version", v}}}}}}}}}};
  };
  // The engine check asks for the gateway release: the last step of the checks.
  struct Runner : utils::CommandRunner {
    std::string seen;
    utils::Result<std::string> Run(const std::vector<std::string>&) override {
      seen = config::GetLastReloadMsg();
      return {"V46", {}};
    }
  } runner;
  const auto [found, err] = policy::runVersionChecks(with_version("1.4"), with_version("1.0"),
                                                     halvard::ConfiguredVersions(false), process_.paths(), runner);
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(runner.seen.find("(Gateway has Take7, internal version 1.2)"), std::string::npos) << runner.seen;
  // The returned notice and the global message both equal what the engine check saw.
  EXPECT_EQ(found.notice, runner.seen);
  EXPECT_EQ(config::GetLastReloadMsg(), runner.seen);
}

TEST_F(ReloadTest, AWaitingUploadOfAChangeOutlivesALaterReloadWithoutOne) {
  // The first upload holds the uploader, so the next change has to wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  halvard::HandlerDeps deps = Deps();
  // Only the first upload, the one from an empty previous report, blocks until release; it records
  // itself before blocking so changes() can reach 1.
  deps.send_report_by_policy_change = [this, released](const std::string& prev, const std::string& next) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      report_changes_.push_back(prev + "->" + next);
    }
    if (prev.empty()) released.wait();
  };
  halvard::Handlers h(config::BaseLogger(), nullptr, std::move(deps));
  const std::multimap<std::string, std::string> veridane = {{"mode", "VERIDANE"}, {"state_dir", "/s/state/local"}};
  auto changes = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return report_changes_.size();
  };
  EXPECT_EQ(Reload(h, veridane).status, 200);
  ASSERT_TRUE(testing_support::WaitFor([&] { return changes() == 1; }));
  // Generations loaded from here on report {"r":2}, so the next reload is a change from {"r":1}.
  collector_ = R"({"r":2})";
  EXPECT_EQ(Reload(h, veridane).status, 200);  // waits behind the first
  EXPECT_EQ(Reload(h, veridane).status, 200);  // the same report again
  release.set_value();
  // Once the first upload is released, all three changes must have been recorded, including
  // {"r":1}->{"r":2}, which waited behind it.
  EXPECT_TRUE(testing_support::WaitFor([&] { return changes() == 3; }));
  std::lock_guard<std::mutex> lock(mu_);
  std::sort(report_changes_.begin(), report_changes_.end());
  EXPECT_EQ(report_changes_, (std::vector<std::string>{R"(->{"r":1})", R"({"r":1}->{"r":2})", R"({"r":2}->{"r":2})"}));
}

TEST_F(ReloadTest, UnwritableCurrentPolicyKeepsPolicyAndMode) {
  if (geteuid() == 0) {
    // Root writes through permissions; make the file's path a directory instead.
    std::filesystem::create_directories(path_ + "/blocker");
  } else {
    // Without write permission on rez, the file cannot be created there.
    chmod(gw_.Sub("rez").c_str(), 0555);
  }
  // Starting with a manager named "Recommended" shows that a failed write keeps the old policy in
  // force.
  halvard::Handlers h(config::BaseLogger(), MakeManager(std::make_unique<FakeProfiles>()), Deps());
  const auto res = Reload(h, {{"mode", "TRADITIONAL"}, {"state_dir", "/s/state/local"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(ProfileInForce(h), "Recommended");
  EXPECT_EQ(halvard::CurrentMode(), policy::kModeNone);
  // The failed write must produce exactly one event, and it must be an error.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].rfind("error:", 0), 0u);
}

TEST_F(ReloadTest, AStrayTemporaryDirectoryDoesNotBreakReloads) {
  // A directory left where a temporary file beside the current-policy file would go must not stop
  // the write.
  std::filesystem::create_directories(path_ + ".tmp/inside");
  halvard::Handlers h(config::BaseLogger(), nullptr, Deps());
  const auto res = Reload(h, {{"mode", "NONE"}, {"state_dir", "/s/state/local"}});
  EXPECT_EQ(res.status, 200) << res.body;
  auto [current, err] = halvard::ReadCurrentPolicyType(path_, process_.paths());
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(current.state_dir, "/s/state/local");
}

TEST(CurrentPolicyFile, WritingKeepsLinksAndModesAndIgnoresLeftovers) {
  // Fixes the umask at 022 so the expected default mode is 0644; the old umask is restored after
  // the loop.
  const mode_t old_umask = umask(022);
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> prepare;  // dir holds "cur", the path written
    std::string target;                                   // the regular file written, relative to dir
    mode_t mode;
    std::string link;  // the symlink "cur" must still hold; empty: "cur" is the file itself
  };
  const Case cases[] = {
      {"new file", [](const std::string&) {}, "cur", 0644, ""},
      {"operator's mode",
       [](const std::string& d) {
         WriteFile(d + "/cur", "old");
         chmod((d + "/cur").c_str(), 0600);
       },
       "cur", 0600, ""},
      {"absolute symlink",
       [](const std::string& d) {
         WriteFile(d + "/real/cur", "old");
         chmod((d + "/real/cur").c_str(), 0640);
         std::filesystem::create_symlink(d + "/real/cur", d + "/cur");
       },
       "real/cur", 0640, "<dir>/real/cur"},
      {"chain of relative symlinks",
       [](const std::string& d) {
         WriteFile(d + "/real/file", "old");
         std::filesystem::create_directories(d + "/sub");
         std::filesystem::create_symlink("../real/file", d + "/sub/link");
         std::filesystem::create_symlink("sub/link", d + "/cur");
       },
       "real/file", 0644, "sub/link"},
      {"dangling symlink",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/real");
         std::filesystem::create_symlink("real/new", d + "/cur");
       },
       "real/new", 0644, "real/new"},
      {"stray temporary directory",
       [](const std::string& d) {
         WriteFile(d + "/cur", "old");
         std::filesystem::create_directories(d + "/cur.tmp/inside");
       },
       "cur", 0644, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    c.prepare(dir);
    // Lists every path under dir recursively, sorted; it is taken before the write and again after
    // it.
    const auto before = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.push_back(e.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> entries_before = before();

    // A falsy result means the write succeeded.
    ASSERT_FALSE(halvard::UpdateCurrentPolicyType(dir + "/cur", "VERIDANE", "/s", "/u"));

    const std::string target = dir + "/" + c.target;
    struct stat st {};
    // lstat, not stat, so a symlink left at the target would fail the regular-file check.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(ReadFile(target), halvard::EncodeCurPolicyFile({"VERIDANE", "/s", "/u"}));
    if (!c.link.empty()) {
      std::string want = c.link;
      // The absolute link contains the temporary dir, so "<dir>" (five characters) is replaced by
      // it.
      if (want.starts_with("<dir>")) want = dir + want.substr(5);
      ASSERT_TRUE(std::filesystem::is_symlink(dir + "/cur"));
      EXPECT_EQ(std::filesystem::read_symlink(dir + "/cur").string(), want);
    }
    // Nothing left beside it but what was there, and the new file.
    std::vector<std::string> want_entries = entries_before;
    // Only the target may be new, e.g. real/new in the dangling-link case; any other added or
    // removed entry fails the comparison.
    if (std::find(want_entries.begin(), want_entries.end(), target) == want_entries.end()) {
      want_entries.push_back(target);
      std::sort(want_entries.begin(), want_entries.end());
    }
    EXPECT_EQ(before(), want_entries);
  }
  umask(old_umask);
}

TEST(CurrentPolicyFile, Reading) {
  testing_support::TempDir tmp;
  const utils::ProductPaths paths{tmp.path().string(), "/zm", tmp.path().string()};
  const std::string path = tmp.Sub("cur");
  const std::string tmpl = tmp.path().string() + "/rez/tp_veridane_policy/";
  // In these cases VERIDANE reads as 3 and NONE as 1, even from a lowercase "policytype" key.
  // Failures give 0. A missing UpdatesDir is filled with tmpl. A mode in another case fails but
  // still keeps the directories read.
  struct Case {
    std::string name;
    std::optional<std::string> content;
    policy::Mode mode;
    std::string state, updates;
    std::string error;  // prefix; empty: none
  } cases[] = {
      {"missing", std::nullopt, 0, "", "", "failed to open " + path},
      {"good", R"({"PolicyType":"VERIDANE","StateDir":"/s","UpdatesDir":"/u"})", 3, "/s", "/u", ""},
      {"empty updates", R"({"policytype":"NONE","StateDir":"/s"})", 1, "/s", tmpl, ""},
      {"mode in other case", R"({"PolicyType":"Veridane","StateDir":"/s","UpdatesDir":"/u"})", 0, "/s", "/u",
       "illegal policy mode :Veridane"},
      {"second object", R"({"PolicyType":"NONE"} {})", 0, "", "", "invalid character"},
      {"wrong kind", R"({"PolicyType":1})", 0, "", "", "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    // Removing the file first makes the "missing" case find none and gives every case only its own
    // content.
    std::filesystem::remove(path);
    if (c.content) WriteFile(path, *c.content);
    auto [cur, err] = halvard::ReadCurrentPolicyType(path, paths);
    EXPECT_EQ(cur.mode, c.mode) << c.name;
    EXPECT_EQ(cur.state_dir, c.state) << c.name;
    EXPECT_EQ(cur.updates_dir, c.updates) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      // rfind at position 0 checks that the message starts with the expected prefix, so trailing
      // detail in the message is ignored.
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << c.name << ": " << err.message();
    }
  }
}

}  // namespace
