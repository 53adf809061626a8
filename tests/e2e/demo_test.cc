// Runs halvard on a copy of the demo product tree examples/, laid out by
// scripts/demo-tree as for scripts/demo: the built program through the three
// modes, and the program as `cmake --install` lays it out, with and without
// the platform stand-ins.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::HttpAnswer;
using testing_support::ProcessAlive;

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kHalvard[] = HALVARD_BIN_DIR "/halvard";
constexpr char kShortDeadlines[] = HALVARD_BIN_DIR "/halvard_short_deadlines";
constexpr char kDemoTree[] = HALVARD_PLATFORM_DIR "/../scripts/demo-tree";

// One GET on a fresh connection; status 0 when no answer came.
HttpAnswer Get(int port, const std::string& target) {
  return testing_support::HttpGet(port, target).value_or(HttpAnswer{});
}

// The demo tree in a temporary directory, laid out by scripts/demo-tree with a
// port of its own, so that the test runs beside others. Installed: the build
// tree's package is installed into the product tree by `cmake --install`;
// otherwise the built halvard runs and the built tolvane is copied into the
// tree.
class DemoTree {
 public:
  DemoTree(int port, bool installed) : installed_(installed) {
    std::vector<std::string> argv = {"env", "CMAKE=" HALVARD_CMAKE_COMMAND, kDemoTree, "--port", std::to_string(port)};
    if (installed_) argv.insert(argv.end(), {"--install", HALVARD_BUILD_DIR});
    argv.push_back(tmp_.path().string());
    const auto run = RunProgram(argv);
    EXPECT_EQ(run.error, "") << run.out << run.err;
    if (!installed_ && run.error.empty()) fs::copy_file(HALVARD_BIN_DIR "/tolvane", gw() + "/bin/tolvane");
  }

  std::string gw() const { return tmp_.Sub("gw"); }
  std::string zm() const { return tmp_.Sub("zm"); }
  std::string state() const { return gw() + "/state/local/REZ"; }
  std::string halvard() const { return installed_ ? gw() + "/bin/halvard" : kHalvard; }

  // deadline_ms > 0: the service's code with that deadline for every
  // program and merge, as the test program that the build makes beside it.
  // env: more of the service's environment, as NAME=value words.
  std::string Command(int deadline_ms = 0, const std::string& env = "") const {
    const std::string program =
        deadline_ms > 0 ? std::string(kShortDeadlines) + "' '" + std::to_string(deadline_ms) : halvard();
    return "exec >'" + tmp_.Sub("out.txt") + "' 2>&1; cd '" + gw() + "'; export GWDIR='" + gw() + "' ZMDIR='" + zm() +
           "' GW_EVENTS_LOG='" + tmp_.Sub("events.log") + "' CURL_CLI_LOG='" + tmp_.Sub("curl_cli.log") + "' PATH='" +
           zm() + "/bin':\"$PATH\" " + env + "; exec '" + program + "' -conf halvard.json -log info";
  }

 private:
  bool installed_;
  TempDir tmp_;
};

class Demo : public ::testing::Test {
 protected:
  void SetUp() override { Start(false); }
  void Start(bool installed) {
    port_ = testing_support::FreePort();
    tree_ = std::make_unique<DemoTree>(port_, installed);
    if (HasFailure()) return;
    pid_ = testing_support::StartInBackground(tree_->Command(deadline_ms_, env_));
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testing_support::WaitFor([&] { return Get(port_, "/mode").status == 200; }));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  HttpAnswer Reload(const std::string& mode) {
    return Get(port_, "/reload?mode=" + mode + "&state_dir=" + tree_->state());
  }
  std::string Body(const std::string& target) {
    const HttpAnswer a = Get(port_, target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return a.body;
  }

  std::string Log() const {
    std::string all;
    for (const auto& f : fs::directory_iterator(tree_->gw() + "/log")) all += ReadFile(f.path());
    return all;
  }

  // Sends a stop signal and waits for the service to end (20 s at most, then
  // it is killed); answers how long it took and its wait status.
  testing_support::Stopped StopAndWait() {
    if (pid_ <= 0) {
      ADD_FAILURE() << "no service to stop";
      return {};
    }
    const auto ended = testing_support::SignalAndReap(pid_, SIGTERM, std::chrono::seconds(20));
    pid_ = -1;
    RecordProperty("stop_ms", static_cast<int>(ended.took.count()));
    return ended;
  }

  // Replaces the tree's program at path with one that records its own pid
  // and a helper's in path + ".pids" and then hangs, its helper with it.
  static void Hang(const std::string& path) {
    fs::remove(path);
    WriteFile(path, "#!/bin/sh\nsleep 300 &\necho $! >> '" + path + ".pids'\necho $$ >> '" + path +
                        ".pids'\nexec sleep 300\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // The pids Hang recorded once the program and its helper run.
  static std::vector<pid_t> HungPids(const std::string& path) {
    std::vector<pid_t> pids;
    EXPECT_TRUE(testing_support::WaitFor([&] {
      pids.clear();
      std::ifstream in(path + ".pids");
      for (pid_t pid; in >> pid;) pids.push_back(pid);
      return pids.size() == 2;
    }));
    return pids;
  }

  // The service's child processes now, from every thread's list.
  std::vector<pid_t> Children() const {
    std::vector<pid_t> out;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      std::ifstream in(task.path() / "children");
      for (pid_t child; in >> child;) out.push_back(child);
    }
    return out;
  }

  // Whether a child of the service is running on a processor (a looping script).
  bool RunningChild() const {
    for (const pid_t child : Children()) {
      if (testing_support::ProcessStateLetter(child) == 'R') return true;
    }
    return false;
  }

  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<DemoTree> tree_;
  int deadline_ms_ = 0;
  std::string env_;
};

// The service with its deadlines shortened, so stuck programs end in the test's time.
class StuckDemo : public Demo {
 protected:
  void SetUp() override {
    deadline_ms_ = 1500;
    Demo::SetUp();
  }
};

TEST_F(StuckDemo, AStuckMergeScriptFailsTheReloadWhileTheServiceAnswers) {
  const std::string gw = tree_->gw();
  const std::string script = gw + "/bin/mdc_obj_ops.bundle.js";
  const std::string good_script = ReadFile(script);
  const std::string tolvane = gw + "/bin/tolvane";
  const std::string pids = gw + "/stuck.pids";
  // The set file changes (in a later second), so its copy is converted again.
  int touches = 0;
  auto Touch = [&] {
    const std::string set = tree_->state() + "/local.set";
    const timeval times[2] = {{time(nullptr) + 10 * ++touches, 0}, {time(nullptr) + 10 * touches, 0}};
    ASSERT_EQ(utimes(set.c_str(), times), 0);
  };
  struct Case {
    std::string name, mode;
    std::function<void()> break_it, mend_it;
    std::string error;
    std::function<bool()> stuck;  // the reload is waiting on the stuck program
  } cases[] = {
      {"looping merge script", "VERIDANE",
       [&] { WriteFile(script, "var EntryPoint = { getFullDynamicContent: function () { for (;;) {} } };"); },
       [&] { WriteFile(script, good_script); }, "merge script " + script + ": did not end within 1500ms",
       [&] { return RunningChild(); }},
      {"stuck converter", "TRADITIONAL",
       [&] {
         fs::rename(tolvane, tolvane + ".good");
         WriteFile(tolvane,
                   "#!/bin/sh\necho $$ >> '" + pids + "'\nsleep 300 &\necho $! >> '" + pids + "'\nexec sleep 300\n");
         fs::permissions(tolvane, fs::perms::owner_all);
         Touch();
       },
       [&] {
         fs::rename(tolvane + ".good", tolvane);
         Touch();
       },
       gw + "/bin/tolvane: did not end within 1500ms", [&] { return fs::exists(pids); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from another mode so that the reload has to load.
    ASSERT_EQ(Reload("NONE").status, 200);
    c.break_it();
    HttpAnswer failed;
    std::atomic<bool> reloaded{false};
    std::thread reload([&] {
      failed = Reload(c.mode);
      reloaded = true;
    });
    // While the reload waits on the stuck program, the queries answer: each
    // answer comes before the reload's, which waits for the deadline to end
    // the program. A query that waited for the reload would come after it.
    EXPECT_TRUE(testing_support::WaitFor(c.stuck));
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Get(port_, "/mode").status, 200);
      EXPECT_FALSE(reloaded) << "query " << i << " answered only after the reload";
    }
    reload.join();
    EXPECT_EQ(failed.status, 500) << failed.body;
    // The answer's text is fixed; the reason is in the log.
    EXPECT_TRUE(testing_support::WaitFor([&] { return Log().find(c.error) != std::string::npos; })) << Log();
    EXPECT_EQ(Body("/mode"), "NONE");  // the previous policy stays
    c.mend_it();
    const HttpAnswer again = Reload(c.mode);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(Body("/mode"), c.mode);
  }
  // The stuck interpreter's child is gone; only kept idle ones remain.
  EXPECT_TRUE(testing_support::WaitFor([&] { return !RunningChild(); }));
  // The stuck converter and the helper it started are gone too.
  std::ifstream in(pids);
  int stuck = 0;
  for (pid_t pid; in >> pid; ++stuck)
    EXPECT_TRUE(testing_support::WaitFor([pid] { return !ProcessAlive(pid); })) << pid;
  EXPECT_EQ(stuck, 2);
}

TEST_F(Demo, StopSignalEndsTheServiceAndItsChildrenWithStatusZero) {
  // A merge leaves kept interpreter children behind; they must end with the service.
  ASSERT_EQ(Reload("VERIDANE").status, 200);
  const std::vector<pid_t> children = Children();
  EXPECT_FALSE(children.empty());
  kill(pid_, SIGTERM);
  int status = -1;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const pid_t child : children) {
    EXPECT_TRUE(testing_support::WaitFor([child] { return !ProcessAlive(child); })) << child;
  }
}

// A stop signal while a reload waits on its converter: the listener stops,
// the converter is left to finish, the reload is answered whole, and the
// service then ends with status 0.
TEST_F(Demo, AStopLetsTheReloadInProgressFinish) {
  const std::string gw = tree_->gw();
  const std::string tolvane = gw + "/bin/tolvane";
  const std::string started = gw + "/converter.started";
  const std::string go = gw + "/converter.go";
  fs::rename(tolvane, tolvane + ".real");
  // Holds the conversion until the test says go.
  WriteFile(tolvane, "#!/bin/sh\n: > '" + started + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\nexec '" +
                         tolvane + ".real' \"$@\"\n");
  fs::permissions(tolvane, fs::perms::owner_all);
  // A later modification time, so the set file is converted again.
  const std::string set = tree_->state() + "/local.set";
  const timeval times[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(utimes(set.c_str(), times), 0);

  HttpAnswer answer;
  std::thread reload([&] { answer = Reload("TRADITIONAL"); });
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(started); }));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_TRUE(testing_support::WaitFor([&] {
    const int fd = testing_support::ConnectLoopback(port_);
    if (fd >= 0) close(fd);
    return fd < 0;
  }));
  WriteFile(go, "");
  reload.join();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "Policy was successfully reloaded. Mode: TRADITIONAL");
  int status = -1;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadFile(gw + "/rez/vexal_current_policy").find("TRADITIONAL"), std::string::npos);
}

// A stop does not wait for programs: whatever a program does, the
// service ends within seconds with status 0, and the program and what it
// started end with it.
class StopDemo : public Demo {
 protected:
  // The uploads of the diagnostics report are allowed.
  void SetUp() override {
    env_ = "GW_EVENTS_APPROVAL=1";
    Demo::SetUp();
  }
  // Makes program hang, runs what makes the service start it, and stops
  // the service.
  void ExpectTheStopEndsIt(const std::string& program, const std::function<void()>& start_it) {
    Hang(program);
    start_it();
    const std::vector<pid_t> hung = HungPids(program);
    const auto ended = StopAndWait();
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
    EXPECT_LT(ended.took, std::chrono::seconds(15));
    for (const pid_t pid : hung) EXPECT_TRUE(testing_support::WaitFor([pid] { return !ProcessAlive(pid); })) << pid;
  }
};

TEST_F(StopDemo, AStopEndsAHungUpload) {
  // The report is written to the tree's tmp/ and sent without a proxy: the
  // settings file is there, empty.
  fs::create_directories(tree_->gw() + "/tmp");
  WriteFile(tree_->state() + "/local.gw_set", "");
  ExpectTheStopEndsIt(tree_->gw() + "/bin/curl_cli", [&] {
    ASSERT_EQ(Reload("VERIDANE").status, 200);
    EXPECT_EQ(Get(port_, "/diag").status, 200);
  });
}

TEST_F(StopDemo, AStopEndsTheWatchersHungConversion) {
  ASSERT_EQ(Reload("TRADITIONAL").status, 200);
  // The set file changes, and the watcher converts it again.
  ExpectTheStopEndsIt(tree_->gw() + "/bin/tolvane",
                      [&] { std::ofstream(tree_->state() + "/local.set", std::ios::app) << "\n"; });
}

// A reload waiting on its converter when the stop comes: after the grace
// the converter is ended, the reload fails at once and its answer is
// written, and the service ends.
TEST_F(Demo, AStopFailsAReloadStuckOnItsConverterAndAnswersIt) {
  const std::string tolvane = tree_->gw() + "/bin/tolvane";
  Hang(tolvane);
  // A later modification time, so the set file is converted again.
  const std::string set = tree_->state() + "/local.set";
  const timeval times[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(utimes(set.c_str(), times), 0);
  HttpAnswer answer;
  std::thread reload([&] { answer = Reload("TRADITIONAL"); });
  const std::vector<pid_t> hung = HungPids(tolvane);
  const auto ended = StopAndWait();
  reload.join();
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  EXPECT_LT(ended.took, std::chrono::seconds(15));
  for (const pid_t pid : hung) EXPECT_TRUE(testing_support::WaitFor([pid] { return !ProcessAlive(pid); })) << pid;
}

// A service killed outright cannot end its children itself; they end all
// the same, and so does what they started.
TEST_F(Demo, AKilledServiceLeavesNoProgramBehind) {
  const std::string tolvane = tree_->gw() + "/bin/tolvane";
  Hang(tolvane);
  const std::string set = tree_->state() + "/local.set";
  const timeval times[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(utimes(set.c_str(), times), 0);
  std::thread reload([&] { Reload("TRADITIONAL"); });
  const std::vector<pid_t> hung = HungPids(tolvane);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  reload.join();
  for (const pid_t pid : hung) EXPECT_TRUE(testing_support::WaitFor([pid] { return !ProcessAlive(pid); })) << pid;
}

// Requests whose transform asks the service itself (TeGetEnabledFileTypes,
// which reads the policy's file-type actions over the loopback), in progress
// when a stop comes: each is answered as it would have been without the
// stop, or with 503, never with a wrong value (an empty 204).
TEST_F(Demo, AStopAnswersRequestsThatCallTheServiceRightOrWith503) {
  const std::string map_path = tree_->gw() + "/conf/VexalVeridaneModeMap";
  auto map = nlohmann::json::parse(ReadFile(map_path));
  map["policy_file_types_actions"] = map["policy_file_types"];
  map["te_enabled_file_types"] = {{"path", map["policy_file_types"]["path"]},
                                  {"default", "{}"},
                                  {"jsonTransformFuncName", "TeGetEnabledFileTypes"}};
  WriteFile(map_path, map.dump());
  ASSERT_EQ(Reload("VERIDANE").status, 200);
  const HttpAnswer want = Get(port_, "/policy/te_enabled_file_types");
  ASSERT_EQ(want.status, 200);
  ASSERT_FALSE(want.body.empty());

  constexpr int kClients = 24;
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  int stopped = 0;  // answers 503
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (;;) {
        testing_support::HttpConnection conn(port_, std::chrono::seconds(20));
        bool any = false;
        while (auto got = conn.Get("/policy/te_enabled_file_types")) {
          any = true;
          ++answered;
          std::lock_guard lock(mu);
          if (got->status == 503 && got->body == "Service unavailable: stopping") {
            ++stopped;
          } else if (got->status != 200 || got->body != want.body) {
            wrong.push_back(std::to_string(got->status) + " \"" + got->body.substr(0, 60) + "\"");
          }
        }
        // Closed by the stop: a connection that takes no request means the
        // listener is gone.
        if (!any) return;
      }
    });
  }
  ASSERT_TRUE(testing_support::WaitFor([&] { return answered.load() >= 20 * kClients; }));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  for (auto& t : clients) t.join();
  int status = -1;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::lock_guard lock(mu);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers of " << answered.load() << ", first: " << wrong.front();
  std::printf("%d answers, %d of them 503 at the stop\n", answered.load(), stopped);
}

TEST_F(Demo, ReloadsThroughAllModes) {
  EXPECT_EQ(Body("/mode"), "NONE");
  EXPECT_EQ(Body("/policy/profile_te_enabled"), "default:false");

  HttpAnswer reload = Reload("TRADITIONAL");
  EXPECT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(Body("/mode"), "TRADITIONAL");
  EXPECT_EQ(Body("/num_of_profiles"), "3");
  EXPECT_EQ(Body("/policy/te_mode?profile_id=1"), "hold");
  EXPECT_EQ(Body("/policy/te_max_size_kb"), R"({"values":["15360","30720","default: 10240"]})");

  reload = Reload("VERIDANE");
  EXPECT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(Body("/mode"), "VERIDANE");
  EXPECT_EQ(Body("/profile"), "Harbor Balanced");
  // The policy override of the settings maps "Maximum security" to hold.
  EXPECT_EQ(Body("/policy/te_hold_mode"), "hold");
  EXPECT_EQ(Body("/policy/policy_tex_activation_reason"), "Policy override");
  EXPECT_NE(Body("/policy/policy_file_types").find("\"ft-zip\""), std::string::npos);

  reload = Reload("NONE");
  EXPECT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(Body("/mode"), "NONE");
}

// The installed tree runs on its own: halvard finds libmerrow.so, and the
// tolvane it starts finds the converter, through run paths relative to the
// programs; nothing points back into the build tree.
class Installed : public Demo {
 protected:
  void SetUp() override { Start(true); }

  // The run path of an installed ELF file ("" when it has none).
  static std::string RunPath(const std::string& file) {
    const auto run = RunProgram({"readelf", "-d", file});
    EXPECT_EQ(run.error, "") << file << ": " << run.out << run.err;
    const std::regex entry(R"(\((?:RUNPATH|RPATH)\).*\[(.*)\])");
    std::smatch m;
    return std::regex_search(run.out, m, entry) ? m[1].str() : "";
  }
};

TEST_F(Installed, ServesTheDemoTreeFromThePackageLayout) {
  EXPECT_EQ(Body("/mode"), "NONE");
  const HttpAnswer reload = Reload("TRADITIONAL");  // runs the installed tolvane
  EXPECT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(Body("/num_of_profiles"), "3");
  // Runs the merge worker installed beside the service.
  const HttpAnswer merged = Reload("VERIDANE");
  EXPECT_EQ(merged.status, 200) << merged.body;

  const std::string gw = tree_->gw();
  for (const char* program : {"halvard", "tolvane", "pellory"}) {
    EXPECT_EQ(RunPath(gw + "/bin/" + program), "$ORIGIN/../lib") << program;
  }
  EXPECT_EQ(RunPath(gw + "/lib/merrow-3029/libmerrow.so"), "$ORIGIN/..");
  for (const char* lib : {"libmerrow.so", "libtolvane.so", "libgwplatform_events.so", "libgwplatform_tic.so",
                          "libgwplatform_trace.so", "libgwplatform_filename.so"}) {
    ASSERT_TRUE(fs::exists(gw + "/lib/" + lib)) << lib;
    EXPECT_EQ(RunPath(gw + "/lib/" + lib).find(HALVARD_BUILD_DIR), std::string::npos) << lib;
  }
}

// The files an install of the build tree puts under a fresh prefix, as paths
// relative to it: one component's, or with none named every component's.
std::set<std::string> InstalledFiles(const std::string& component = "") {
  TempDir prefix;
  std::vector<std::string> argv = {HALVARD_CMAKE_COMMAND, "--install", HALVARD_BUILD_DIR, "--prefix",
                                   prefix.path().string()};
  if (!component.empty()) argv.insert(argv.end(), {"--component", component});
  const auto run = RunProgram(argv);
  EXPECT_EQ(run.error, "") << component << ": " << run.out << run.err;
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(prefix.path())) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), prefix.path()).string());
  }
  return files;
}

// A gateway package installs the programs alone: the gateway has its own
// platform libraries, which the stand-ins must not replace.
TEST(InstallComponents, TheProgramsComponentLeavesOutThePlatformStandIns) {
  const std::set<std::string> programs = InstalledFiles("programs");
  const std::set<std::string> stand_ins = InstalledFiles("stand_ins");
  EXPECT_EQ(programs, (std::set<std::string>{"bin/halvard", "bin/halvard-merge", "bin/pellory", "bin/tolvane",
                                             "lib/libmerrow.so", "lib/merrow-3029/libmerrow.so"}));
  EXPECT_EQ(stand_ins,
            (std::set<std::string>{"lib/libgwplatform_events.so", "lib/libgwplatform_filename.so",
                                   "lib/libgwplatform_tic.so", "lib/libgwplatform_trace.so", "lib/libtolvane.so"}));
  // A plain install is the two together: nothing is installed outside them.
  std::set<std::string> both = programs;
  both.insert(stand_ins.begin(), stand_ins.end());
  EXPECT_EQ(InstalledFiles(), both);
}

}  // namespace
