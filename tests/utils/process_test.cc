#include "utils/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/kept_worker.h"

namespace {

using testing_support::ProcessAlive;

TEST(ExecBashCmd, OutputAndExitStatus) {
  struct Case {
    std::string cmd;
    std::string out;
    std::string error;  // empty: no error
  } cases[] = {
      {"echo out; echo err >&2; echo more", "out\nerr\nmore\n", ""},
      {"printf partial; exit 3", "partial", "exit status 3"},
      {"no-such-command-here 2>/dev/null", "", "exit status 127"},
      {"kill -TERM $$", "", "signal: Terminated"},
  };
  for (const auto& c : cases) {
    auto [out, err] = utils::ExecBashCmd(c.cmd);
    EXPECT_EQ(out, c.out) << c.cmd;
    EXPECT_EQ(err.message(), c.error) << c.cmd;
  }
}

TEST(SystemRunner, ChildEnvironmentIsClean) {
  // A descriptor the service holds without close-on-exec must not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The service ignores SIGPIPE; its children must get the default back.
  struct sigaction old {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  auto [out, err] = utils::SystemRunner().Run({"bash", "-c",
                                               "read -t 1 line; echo stdin=$?; "
                                               "[ -e /proc/self/fd/" +
                                                   std::to_string(leaked) +
                                                   " ] && echo leaked || echo closed; "
                                                   "grep SigIgn /proc/self/status"});
  sigaction(SIGPIPE, &old, nullptr);
  close(leaked);
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(out.find("stdin=1"), std::string::npos) << out;  // end of file at once
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask.
  const auto mask_pos = out.find("SigIgn:");
  ASSERT_NE(mask_pos, std::string::npos);
  const unsigned long long ignored = std::stoull(out.substr(mask_pos + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << out;
}

TEST(SystemRunner, ArgumentsAreNotInterpreted) {
  auto [out, err] = utils::SystemRunner().Run({"printf", "%s|", "a b", "$(id)", ";rm -rf x"});
  ASSERT_FALSE(err);
  EXPECT_EQ(out, "a b|$(id)|;rm -rf x|");
  auto missing = utils::SystemRunner().Run({"/no/such/program"});
  EXPECT_TRUE(missing.error);
}

TEST(SystemRunner, ParallelCallsDoNotMixOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back(
        [&outs, i] { outs[i] = utils::ExecBashCmd("for n in 1 2 3; do echo " + std::to_string(i) + "; done").value; });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(outs[i], n + "\n" + n + "\n" + n + "\n");
  }
}

// A script fixture in dir, executable.
std::string Script(const testing_support::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Sub(name);
  testing_support::WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

TEST(SystemRunner, DeadlineKillsTheWholeGroup) {
  // The program starts a helper that outlives it unless its group is ended;
  // both write their pids before hanging.
  testing_support::TempDir dir;
  const std::string pids = dir.Sub("pids");
  const std::string prog = Script(dir, "stuck.sh",
                                  "sleep 300 & echo $! > " + pids +
                                      ".grandchild\n"
                                      "echo $$ > " +
                                      pids +
                                      ".child\n"
                                      "echo started\n"
                                      "exec sleep 300\n");
  // The guard is made before the clock runs, as the service makes it at its start.
  ASSERT_TRUE(utils::GuardChildren());
  utils::RunOptions options;
  options.deadline = std::chrono::milliseconds(300);
  const std::size_t children_before = testing_support::RunningChildren();
  const auto start = std::chrono::steady_clock::now();
  auto [out, err] = utils::SystemRunner().RunWith({prog}, options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, "started\n");
  EXPECT_EQ(err.message(), prog + ": did not end within 300ms, its process group was killed");
  EXPECT_LT(took, std::chrono::seconds(5));
  const pid_t child = std::stoi(testing_support::ReadFile(pids + ".child"));
  const pid_t grandchild = std::stoi(testing_support::ReadFile(pids + ".grandchild"));
  EXPECT_FALSE(ProcessAlive(child));
  EXPECT_TRUE(testing_support::WaitFor([&] { return !ProcessAlive(grandchild); })) << grandchild;
  EXPECT_EQ(testing_support::RunningChildren(), children_before);
}

TEST(SystemRunner, HelperHoldingTheOutputDoesNotHoldTheCaller) {
  // The program itself ends at once; a helper it left keeps its output open.
  testing_support::TempDir dir;
  const std::string prog = Script(dir, "leaves.sh", "sleep 300 &\necho done\n");
  utils::RunOptions options;
  options.deadline = std::chrono::milliseconds(300);
  auto [out, err] = utils::SystemRunner().RunWith({prog}, options);
  EXPECT_EQ(out, "done\n");
  EXPECT_TRUE(err);  // the helper kept the output open past the deadline
}

TEST(SystemRunner, OutputIsCappedAndTheRestDrained) {
  // 4 MiB on each stream: the program must not block on a full pipe.
  const std::string script =
      "head -c 4194304 /dev/zero | tr '\\0' a; head -c 4194304 /dev/zero | tr '\\0' b >&2; echo tail";
  // Standard error on standard output's pipe, then on a pipe of its own.
  for (const bool separate : {false, true}) {
    std::string errors;
    utils::RunOptions options;
    options.error_output = separate ? &errors : nullptr;
    auto [out, err] = utils::SystemRunner().RunWith({"sh", "-c", script}, options);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(out, std::string(utils::kProgramOutputCap, 'a')) << separate;
    EXPECT_EQ(errors, separate ? std::string(utils::kProgramOutputCap, 'b') : "");
  }
}

TEST(SystemRunner, LinesAreSeenPastTheCapAndACutIsLogged) {
  testing_support::ProcessState state;
  // 100,000 numbered lines (about 590 KiB), the last without a newline, and
  // one line longer than the cap.
  const std::string script = "seq 1 99999; head -c 70000 /dev/zero | tr '\\0' x; echo; printf last";
  std::vector<std::string> lines;
  std::size_t longest = 0;
  utils::RunOptions options;
  options.on_line = [&](std::string_view line) {
    longest = std::max(longest, line.size());
    if (line.size() < 16) lines.emplace_back(line);
  };
  auto [out, err] = utils::SystemRunner().RunWith({"sh", "-c", script}, options);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.size(), utils::kProgramOutputCap);
  EXPECT_EQ(out.substr(0, 4), "1\n2\n");
  ASSERT_EQ(lines.size(), 100000u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[99998], "99999");
  EXPECT_EQ(lines[99999], "last");
  EXPECT_EQ(longest, utils::kProgramOutputCap);
  std::string records;
  for (const auto& line : state.sink()->Lines()) records += line + "\n";
  EXPECT_NE(records.find("sh: output cut to 65536 of 658893 bytes"), std::string::npos) << records;
  EXPECT_NE(records.find("a line of program output was cut to 65536 of 70000 bytes"), std::string::npos) << records;
}

// Whether a process of group, other than a zombie, exists.
bool GroupAlive(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // After the command name: state, parent, group.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t pgid = 0;
    if (rest >> state >> parent >> pgid && pgid == group && state != 'Z') return true;
  }
  return false;
}

// The service ends without stopping its children (killed, or ended by a
// signal it does not handle): a program it runs ends with it, and so does
// everything the program started, the members of a pipeline and a helper
// left running in the background.
TEST(SystemRunner, ChildrenAndWhatTheyStartedEndWithTheService) {
  for (const int sig : {SIGKILL, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    testing_support::TempDir dir;
    const std::string pids = dir.Sub("pids");
    // The stand-in for the service: runs a program that would run for long.
    const pid_t service = fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
      (void)utils::SystemRunner().Run({"bash", "-c",
                                       "sleep 300 & echo $! >> " + pids + "; sleep 301 | cat & echo $! >> " + pids +
                                           "; echo $$ >> " + pids + "; mv " + pids + " " + pids + ".all; wait"});
      _exit(0);
    }
    ASSERT_TRUE(
        testing_support::WaitFor([&] { return std::filesystem::exists(pids + ".all"); }, std::chrono::seconds(60)));
    std::vector<pid_t> started;
    for (const auto& line : testing_support::FileLines(pids + ".all")) started.push_back(std::stoi(line));
    ASSERT_EQ(started.size(), 3u);
    // The pipeline's first member, which $! does not name, is found by its group.
    for (const pid_t pid : started) EXPECT_TRUE(ProcessAlive(pid)) << pid;
    kill(service, sig);
    int status = 0;
    waitpid(service, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    const pid_t group = started.back();
    EXPECT_TRUE(testing_support::WaitFor([&] { return !GroupAlive(group); }, std::chrono::seconds(60)))
        << "group " << group;
    for (const pid_t pid : started) {
      EXPECT_TRUE(testing_support::WaitFor([&] { return !ProcessAlive(pid); }, std::chrono::seconds(60))) << pid;
    }
  }
}

TEST(SystemRunner, StreamsKeptApartOnRequest) {
  std::string errors;
  utils::RunOptions options;
  options.error_output = &errors;
  auto [out, err] = utils::SystemRunner().RunWith({"sh", "-c", "echo 1; echo warning >&2; echo 2; exit 1"}, options);
  EXPECT_EQ(out, "1\n2\n");
  EXPECT_EQ(errors, "warning\n");
  EXPECT_EQ(err.message(), "exit status 1");
}

// A stop is for good, so it runs in a process of its own (a re-run of this
// test binary), leaving the runner of the other tests untouched.
TEST(SystemRunner, StopEndsRunningChildrenAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A child is running, and known to the registry, once its run reads
        // the line it writes first.
        std::atomic<int> up{0};
        std::thread stopper([&up] {
          // Generous: under emulation on a loaded machine a start can take seconds.
          testing_support::WaitFor([&up] { return up.load() == 2; }, std::chrono::seconds(60));
          utils::StopChildren();
        });
        utils::RunOptions options;
        options.on_line = [&up](std::string_view) { ++up; };
        std::vector<utils::Result<std::string>> results(2);
        std::vector<std::thread> runs;
        for (auto& r : results) {
          runs.emplace_back([&r, &options] {
            r = utils::SystemRunner().RunWith({"sh", "-c", "echo up; exec sleep 300"}, options);
          });
        }
        for (auto& t : runs) t.join();
        stopper.join();
        for (const auto& r : results) {
          if (r.error.message() != "signal: Killed") {
            std::fprintf(stderr, "a running child answered \"%s\"\n", r.error.message().c_str());
            std::exit(1);
          }
        }
        const std::string later = utils::SystemRunner().Run({"true"}).error.message();
        if (later != "the service is stopping") {
          std::fprintf(stderr, "a start after the stop answered \"%s\"\n", later.c_str());
          std::exit(1);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A worker program made of a shell command: it announces itself with an
// empty frame, then runs command in the shell's place.
std::vector<std::string> Worker(const std::string& command) {
  return {"sh", "-c", "printf '\\0\\0\\0\\0\\0\\0\\0\\0'; exec " + command};
}

// A worker program that answers each frame with itself: cat.
TEST(KeptWorker, AnswersRequestsUntilItMissesTheDeadline) {
  const std::size_t others = testing_support::RunningChildren();
  auto [worker, err] = utils::KeptWorker::Start("job", Worker("cat"), std::chrono::seconds(30));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testing_support::RunningChildren(), others + 1);
  const std::string big(1 << 20, 'b');  // more than a pipe holds, both ways
  EXPECT_EQ(worker->Call({"a"}, std::chrono::seconds(10), 16).value, "a");
  // Pieces arrive as one request.
  EXPECT_EQ(worker->Call({"<", big, "", ">"}, std::chrono::seconds(10), 2 << 20).value, "<" + big + ">");
  EXPECT_EQ(worker->answered(), 2u);
  worker.reset();
  EXPECT_EQ(testing_support::RunningChildren(), others);

  // A worker that never answers.
  auto [stuck, stuck_err] = utils::KeptWorker::Start("job", Worker("sleep 300"), std::chrono::seconds(30));
  ASSERT_FALSE(stuck_err) << stuck_err.message();
  auto late = stuck->Call({"hang"}, std::chrono::milliseconds(200), 16);
  EXPECT_EQ(late.error.message(), "job: did not end within 200ms, its process group was killed");
  EXPECT_FALSE(stuck->child_gone());
  EXPECT_TRUE(stuck->Call({"a"}, std::chrono::seconds(10), 16).error);
  stuck.reset();
  EXPECT_EQ(testing_support::RunningChildren(), others);
}

// Only a child that ended by itself is reported gone: a caller may try a new
// child then, but an oversized answer would only come again.
TEST(KeptWorker, AnOversizedAnswerIsNotAGoneChild) {
  // As in the service, writing to a child that is gone is an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::vector<std::string> argv;
    std::string request;
    std::string error;
    bool gone;
  } cases[] = {
      {Worker("cat"), "0123456789", "job: answered 10 bytes, more than the 8 allowed", false},
      {Worker("true"), "ok", "job: ended without an answer", true},
      {Worker("head -c 4 >/dev/null"), "ok", "job: ended without an answer", true},
      // What it wrote on its way out says why.
      {Worker("sh -c 'head -c 4 >/dev/null; echo \"fatal error: x\" >&2'"), "ok",
       "job: ended without an answer: fatal error: x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto [worker, err] = utils::KeptWorker::Start("job", c.argv, std::chrono::seconds(30));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(worker->Call({c.request}, std::chrono::seconds(10), 8).error.message(), c.error);
    EXPECT_EQ(worker->child_gone(), c.gone);
    // Either way the worker is done with.
    EXPECT_EQ(worker->Call({"ok"}, std::chrono::seconds(10), 8).error.message(), "job: ended without an answer");
  }
}

// A worker that ends before it announced itself did not start, whatever its
// exec did: the error says how it ended and what it wrote on its standard
// error (which never reaches this process's own).
TEST(KeptWorker, AWorkerThatIsNeverReadyDidNotStart) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
    std::chrono::milliseconds start_deadline = std::chrono::seconds(30);
  } cases[] = {
      {{"/no/such/worker"}, "exec: \"/no/such/worker\": no such file or directory"},
      {{"sh", "-c", "echo 'worker: error while loading shared libraries: libx.so.1' >&2; exit 127"},
       "job: ended before it was ready: exit status 127: worker: error while loading shared libraries: libx.so.1"},
      {{"sh", "-c", "kill -9 $$"}, "job: ended before it was ready: signal: Killed"},
      {{"sleep", "300"},
       "job: did not start within 300ms, its process group was killed",
       std::chrono::milliseconds(300)},
  };
  const std::size_t others = testing_support::RunningChildren();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    testing::internal::CaptureStderr();
    auto [worker, err] = utils::KeptWorker::Start("job", c.argv, c.start_deadline);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(worker, nullptr);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(testing_support::RunningChildren(), others);
  }
}

TEST(RedactCredentials, RemovesUserInfoFromUrls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"curl_cli -x http://user:secret@proxy:8080 https://h/x", "curl_cli -x http://proxy:8080 https://h/x"},
      {"a https://u@h/p b ftp://x:y@z", "a https://h/p b ftp://z"},
      {"mail me@example.com http://h/a@b", "mail me@example.com http://h/a@b"},
      {"no urls here", "no urls here"},
      {"http://p:w@", "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::RedactCredentials(c.in), c.out) << c.in;
}

}  // namespace
