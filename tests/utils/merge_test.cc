// The merge through the kept worker program: the script's view, its
// limits, and the workers' lives beside the service's.

#include "utils/merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/fd.h"
#include "utils/process.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class MergeJsonTest : public testing::Test {
 protected:
  void SetScript(const std::string& text) { testing_support::WriteFile(script_, text); }

  // Runs MergeJson, expecting the confirmation line exactly when it succeeds.
  utils::Result<std::string> Merge(std::string_view base, std::string_view overrides) {
    CaptureStdout();
    utils::Result<std::string> out = utils::MergeJson(paths_, base, overrides);
    EXPECT_EQ(GetCapturedStdout(), out.ok() ? "Json was successfully merged with overrides\n" : "");
    return out;
  }

  testing_support::TempDir dir_;
  utils::ProductPaths paths_{dir_.path().string(), dir_.path().string(), dir_.path().string()};
  std::string script_ = dir_.Sub("bin/mdc_obj_ops.bundle.js");
};

std::string EntryPoint(const std::string& body) {
  return "var EntryPoint = { getFullDynamicContent: function (base, overrides) { " + body + " } };";
}

TEST_F(MergeJsonTest, RunsTheScript) {
  struct Case {
    std::string script;
    std::string want;
    std::string error_part;  // non-empty: a failure whose text holds this
  } cases[] = {
      {EntryPoint("return base + '|' + overrides;"), "", ""},  // want: the inputs joined
      {"\"use strict\";\n" + EntryPoint("return JSON.stringify([JSON.parse(base), JSON.parse(overrides)]);"),
       R"([{"a":"q\"\\\nz é"},{"b":["\u0000"]}])", ""},
      {EntryPoint("return {};"), "[object Object]", ""},
      {EntryPoint("return;"), "undefined", ""},
      {EntryPoint("return 1.5;"), "1.5", ""},
      {EntryPoint("throw new Error('boom');"), "", "Error: boom"},
      {EntryPoint("return {toString: function () { throw new TypeError('bad'); }};"), "", "TypeError: bad"},
      {EntryPoint("return missing;"), "", "ReferenceError"},
      {"var EntryPoint = {", "", "SyntaxError"},
      {"var x = 1;", "", "ReferenceError"},
  };
  const std::string base = R"({"a":"q\"\\\nz é"})";
  const std::string overrides = std::string(R"({"b":["\u0000"]})");
  for (const auto& c : cases) {
    SetScript(c.script);
    auto [got, err] = Merge(base, overrides);
    SCOPED_TRACE(c.script);
    if (!c.error_part.empty()) {
      EXPECT_NE(err.message().find(c.error_part), std::string::npos) << err.message();
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got, c.want.empty() ? base + "|" + overrides : c.want);
  }
}

TEST_F(MergeJsonTest, InputsArriveByteForByte) {
  SetScript(EntryPoint("return base + overrides;"));
  constexpr char kBase[] = "'\"\\\n\t\0\xc3\xa9</script>${x}";
  constexpr char kOverrides[] = "\"); throw 1; (\"\xe2\x80\xa8";
  const std::string base(kBase, sizeof kBase - 1);
  const std::string overrides(kOverrides, sizeof kOverrides - 1);
  auto [got, err] = Merge(base, overrides);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, base + overrides);
}

TEST_F(MergeJsonTest, EachCallHasItsOwnInterpreterAndReadsTheScriptAfresh) {
  SetScript(EntryPoint("var seen = typeof leaked; leaked = 1; return 'A' + seen;"));
  EXPECT_EQ(Merge("{}", "{}").value, "Aundefined");
  EXPECT_EQ(Merge("{}", "{}").value, "Aundefined");
  SetScript(EntryPoint("return 'B';"));
  EXPECT_EQ(Merge("{}", "{}").value, "B");
}

TEST_F(MergeJsonTest, MissingScriptFailsSilently) {
  auto [got, err] = Merge("{}", "{}");
  EXPECT_EQ(err.message(), "open " + script_ + ": no such file or directory");
  EXPECT_EQ(got, "");
}

TEST_F(MergeJsonTest, ResultsBeyondTheBasicPlaneComeBackAsUtf8) {
  // The demo script's kind of merge: parse, combine, stringify.
  SetScript(
      EntryPoint("var b = JSON.parse(base), o = JSON.parse(overrides); for (var k in o) b[k] = o[k]; "
                 "return JSON.stringify(b);"));
  struct Case {
    std::string base, overrides, want;
  } cases[] = {
      // An escaped pair, a raw four-byte character and a pair built in the script.
      {R"({"a":"x\ud83d\ude00y"})", R"({"b":"\u00e9"})", "{\"a\":\"x\xF0\x9F\x98\x80y\",\"b\":\"\xC3\xA9\"}"},
      {"{\"a\":\"\xF0\x9F\x98\x80\"}", "{}", "{\"a\":\"\xF0\x9F\x98\x80\"}"},
      {R"({"a":"\udbff\udfff"})", "{}", "{\"a\":\"\xF4\x8F\xBF\xBF\"}"},
      // Lone surrogates, in either order.
      {R"({"a":"\ud83d!"})", R"({"b":"\ude00\ud83d"})", "{\"a\":\"\xEF\xBF\xBD!\",\"b\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    auto [got, err] = Merge(c.base, c.overrides);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got, c.want) << c.base;
  }
}

TEST_F(MergeJsonTest, TheScriptSeesOnlyStandardGlobalsAndItsInputs) {
  SetScript(
      EntryPoint("var g = (function () { return this; })(); var names = Object.getOwnPropertyNames(g); "
                 "return [typeof Duktape, typeof TextEncoder, typeof TextDecoder, typeof performance, "
                 "typeof print, typeof JSON, typeof Math, typeof baseJson, typeof overridesJson].join(',');"));
  EXPECT_EQ(Merge("{}", "{}").value, "undefined,undefined,undefined,undefined,undefined,object,object,string,string");
}

TEST_F(MergeJsonTest, AScriptPastItsLimitsFailsAndTheNextMergeWorks) {
  struct Case {
    std::string body;
    std::string error;
    std::chrono::milliseconds deadline = std::chrono::seconds(20);
  } cases[] = {
      {"for (;;) {}", "merge script " + script_ + ": did not end within 300ms, its process group was killed",
       std::chrono::milliseconds(300)},
      {"var a = []; for (;;) a.push('x' + a.length);",
       "merge script " + script_ + ": used more than 16 MiB of memory, stopped"},
      {"var s = 'x'; for (;;) s = s + s;", "merge script " + script_ + ": used more than 16 MiB of memory, stopped"},
  };
  for (const auto& c : cases) {
    utils::MergeLimits limits;
    limits.deadline = c.deadline;
    limits.memory_cap = 16 * 1024 * 1024;
    SetScript(EntryPoint(c.body));
    CaptureStdout();
    auto [got, err] = utils::MergeJson(paths_, "{}", "{}", limits);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(err.message(), c.error) << c.body;
    EXPECT_EQ(got, "");
    // The failing script's child has ended; only the two idle ones kept for
    // later merges remain.
    EXPECT_LE(testing_support::RunningChildren(), 2u);
    SetScript(EntryPoint("return 'ok';"));
    EXPECT_EQ(Merge("{}", "{}").value, "ok");
  }
}

// The merge workers that are children of process parent.
std::vector<int> MergeWorkersOf(int parent) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == utils::kMergeWorkerName) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The processor time process pid has used, in clock ticks.
long CpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state, then fields 4 to 13, then user and system time.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) rest >> field;
  long user = 0;
  long system = 0;
  rest >> user >> system;
  return user + system;
}

TEST_F(MergeJsonTest, DeadIdleWorkersAreReapedAndReplaced) {
  SetScript(EntryPoint("return 'ok';"));
  ASSERT_EQ(Merge("{}", "{}").value, "ok");
  for (int round = 0; round < 2; ++round) {
    std::vector<int> idle;
    ASSERT_TRUE(testing_support::WaitFor([&] { return (idle = MergeWorkersOf(getpid())).size() == 2; },
                                         std::chrono::seconds(60)));
    for (const int pid : idle) kill(pid, SIGKILL);
    // Reaped at once, not left a zombie until the next merge, and replaced.
    for (const int pid : idle) {
      EXPECT_TRUE(testing_support::WaitFor([pid] { return testing_support::ProcessStateLetter(pid) == '\0'; },
                                           std::chrono::seconds(60)))
          << pid;
    }
    EXPECT_TRUE(
        testing_support::WaitFor([] { return MergeWorkersOf(getpid()).size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(Merge("{}", "{}").value, "ok");
  }
}

// The stand-in for the service in WorkersEndWithTheService, run as a
// program of its own so that it starts its merge workers afresh: one merge
// of the script in $STAND_IN_GWDIR with a deadline of $STAND_IN_DEADLINE_MS.
TEST(MergeJsonStandIn, DISABLED_RunsOneMerge) {
  const char* gwdir = std::getenv("STAND_IN_GWDIR");
  const char* deadline = std::getenv("STAND_IN_DEADLINE_MS");
  if (gwdir == nullptr || deadline == nullptr) GTEST_SKIP() << "run by MergeJsonTest.WorkersEndWithTheService";
  utils::MergeLimits limits;
  limits.deadline = std::chrono::milliseconds(std::stol(deadline));
  (void)utils::MergeJson({gwdir, gwdir, gwdir}, "{}", "{}", limits);
}

// A merge worker does not outlive the service: when the service is killed,
// ends by a signal it does not handle, or is stopped so that it cannot end
// a merge at its deadline, the worker ends by itself.
TEST_F(MergeJsonTest, WorkersEndWithTheService) {
  SetScript(EntryPoint("for (;;) {}"));
  std::string self(4096, '\0');
  self.resize(std::max<ssize_t>(0, readlink("/proc/self/exe", self.data(), self.size())));
  for (const int sig : {SIGKILL, SIGHUP, SIGSTOP}) {
    SCOPED_TRACE(strsignal(sig));
    // Stopped, the service cannot end the merge at its deadline; the
    // deadline leaves time to stop it first.
    const std::string deadline_ms = sig == SIGSTOP ? "3000" : "300000";
    const int service = testing_support::StartInBackground(
        "STAND_IN_GWDIR='" + dir_.path().string() + "' STAND_IN_DEADLINE_MS=" + deadline_ms + " exec '" + self +
        "' --gtest_also_run_disabled_tests --gtest_filter=MergeJsonStandIn.DISABLED_RunsOneMerge >/dev/null");
    ASSERT_GT(service, 0);
    // Wait for the worker that runs the script: the one that has used a
    // third of a second of processor time (the others wait).
    int busy = 0;
    EXPECT_TRUE(testing_support::WaitFor(
        [&] {
          for (const int pid : MergeWorkersOf(service)) {
            if (CpuTicks(pid) >= sysconf(_SC_CLK_TCK) / 3) busy = pid;
          }
          return busy != 0;
        },
        std::chrono::seconds(60)));
    const std::vector<int> workers = MergeWorkersOf(service);
    kill(service, sig);
    // Past its deadline, the worker that the stopped service cannot end ends itself.
    EXPECT_TRUE(
        testing_support::WaitFor([busy] { return !testing_support::ProcessAlive(busy); }, std::chrono::seconds(60)))
        << busy;
    if (sig != SIGKILL) kill(service, SIGKILL);
    int status = 0;
    waitpid(service, &status, 0);
    for (const int pid : workers) {
      EXPECT_TRUE(
          testing_support::WaitFor([pid] { return !testing_support::ProcessAlive(pid); }, std::chrono::seconds(60)))
          << pid;
    }
  }
}

TEST_F(MergeJsonTest, LargeDocumentsRoundTrip) {
  // Past a pipe's capacity and any read size, with a surrogate pair at the
  // very end to convert.
  SetScript(EntryPoint("return base + overrides + String.fromCharCode(0xD83D, 0xDE00);"));
  const std::string base = std::string(5 << 20, 'x');
  const std::string overrides = "\xC3\xA9";
  auto [got, err] = Merge(base, overrides);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, base + overrides + "\xF0\x9F\x98\x80");
}

// A stand-in for the service copied beside a merge worker program of the
// test's own (see merge_service_stand_in.cc), driven line by line.
class StandInService {
 public:
  // In dir: bin/ holds the stand-in (and the worker program the test puts
  // there), gw/ the product tree whose script merges to "ok".
  explicit StandInService(const testing_support::TempDir& dir) : dir_(dir) {
    std::filesystem::create_directories(dir.Sub("bin"));
    std::filesystem::copy_file(HALVARD_BIN_DIR "/merge_service_stand_in", dir.Sub("bin/stand_in"));
    testing_support::WriteFile(dir.Sub("gw/bin/mdc_obj_ops.bundle.js"), EntryPoint("return 'ok';"));
    utils::Fd in_read;
    utils::Fd out_write;
    EXPECT_TRUE(utils::OpenPipe(&in_read, &to_, O_CLOEXEC));
    EXPECT_TRUE(utils::OpenPipe(&from_, &out_write, O_CLOEXEC));
    err_ = utils::Fd(open(dir.Sub("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto [pid, err] = utils::StartChild({dir.Sub("bin/stand_in"), dir.Sub("gw"), dir.Sub("records")},
                                        {in_read.get(), out_write.get(), err_.get()}, std::chrono::seconds(30));
    EXPECT_FALSE(err) << err.message();
    pid_ = pid;
  }
  ~StandInService() {
    to_.Reset();
    if (pid_ > 0) static_cast<void>(utils::EndChild(pid_, "stand-in"));
  }

  // One merge's answer line ("ok ...", "error ..."); empty when none came.
  std::string Merge() {
    EXPECT_EQ(write(to_.get(), "merge\n", 6), 6);
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with("ok ") || line.starts_with("error ")) return line;
        continue;  // the merge's own confirmation line
      }
      pollfd p{from_.get(), POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return "";
      char buf[4096];
      const ssize_t n = read(from_.get(), buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // The lines of the file in dir holding name.
  std::vector<std::string> Lines(const std::string& name) const { return testing_support::FileLines(dir_.Sub(name)); }

 private:
  const testing_support::TempDir& dir_;
  utils::Fd to_;
  utils::Fd from_;
  utils::Fd err_;
  pid_t pid_ = -1;
  std::string pending_;
};

// A merge worker program that dies as it starts (a missing library, a
// broken install) is started again ever more rarely instead of at once:
// each failure is one record, its complaint never reaches the service's
// standard error, and a merge meanwhile fails at once and says why. Once
// the program is mended, merges work again.
TEST(MergeWorkers, AWorkerThatCannotStartIsStartedEverMoreRarely) {
  testing_support::TempDir dir;
  StandInService service(dir);
  const std::string worker = dir.Sub("bin/halvard-merge");
  const std::string complaint = "halvard-merge: error while loading shared libraries: libduktape.so.207";
  testing_support::WriteFile(worker, "#!/bin/sh\ndate +%s%N >> '" + dir.Sub("starts") + "'\necho '" + complaint +
                                         ": cannot open shared object file' >&2\nexit 127\n");
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);

  const std::string failed = service.Merge();
  EXPECT_TRUE(failed.starts_with("error merge script " + dir.Sub("gw/bin/mdc_obj_ops.bundle.js") + ": ")) << failed;
  EXPECT_NE(failed.find("merge worker " + worker + ": ended before it was ready: exit status 127: " + complaint),
            std::string::npos)
      << failed;

  // Starts 100, 200, 400 and 800 ms apart at least.
  std::vector<std::string> starts;
  ASSERT_TRUE(testing_support::WaitFor([&] { return (starts = service.Lines("starts")).size() >= 5; },
                                       std::chrono::seconds(60)));
  for (size_t i = 1; i < 5; ++i) {
    const long long gap_ms = (std::stoll(starts[i]) - std::stoll(starts[i - 1])) / 1000000;
    EXPECT_GE(gap_ms, 100LL << (i - 1)) << "between starts " << i << " and " << i + 1;
  }
  // While none can start, a merge fails at once with the reason.
  const auto before = std::chrono::steady_clock::now();
  const std::string meanwhile = service.Merge();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_NE(meanwhile.find(complaint), std::string::npos) << meanwhile;
  // One error record per failure, and nothing on the service's standard error.
  auto failures = [&] {
    size_t n = 0;
    for (const auto& line : service.Lines("records")) {
      if (line.find("level=error") != std::string::npos && line.find(complaint) != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_TRUE(testing_support::WaitFor([&] { return failures() == service.Lines("starts").size(); }))
      << failures() << " records for " << service.Lines("starts").size() << " starts";
  EXPECT_EQ(testing_support::ReadFile(dir.Sub("stderr")), "");

  // Mended: the next start works, and so do the merges.
  std::filesystem::remove(worker);
  std::filesystem::copy_file(HALVARD_BIN_DIR "/halvard-merge", worker);
  EXPECT_TRUE(testing_support::WaitFor([&] { return service.Merge() == "ok ok"; }, std::chrono::seconds(60)));
}

}  // namespace
