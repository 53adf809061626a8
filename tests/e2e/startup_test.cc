// Starts the built halvard on temporary product trees and checks what it
// prints, how it ends, and that it serves once started.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/process.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kHalvard[] = HALVARD_BIN_DIR "/halvard";

bool CanConnect(int port) {
  const int fd = testing_support::ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A product tree with a gateway directory and a platform directory.
class ProductTree {
 public:
  ProductTree() {
    std::filesystem::create_directories(tmp_.Sub("gw/conf"));
    std::filesystem::create_directories(tmp_.Sub("zm/bin"));
  }
  std::string gw() const { return tmp_.Sub("gw"); }
  std::string zm() const { return tmp_.Sub("zm"); }
  // Where the platform's event stand-in records what it was handed.
  std::string events() const { return tmp_.Sub("events.log"); }

  void Config(int port) {
    WriteFile(gw() + "/conf/h.json",
              R"({"Port":)" + std::to_string(port) + R"(,"IPAddress":"127.0.0.1","LogFilePath":"h.log"})");
  }
  void CurrentPolicy() {
    WriteFile(gw() + "/rez/vexal_current_policy", R"({"PolicyType":"NONE","StateDir":"","UpdatesDir":""})");
  }
  // A tree that serves: gateway facts, a current policy and a configuration
  // on a free port, which it answers.
  int ReadyToServe() {
    GatewayFacts();
    CurrentPolicy();
    const int port = testing_support::FreePort();
    Config(port);
    return port;
  }
  void GatewayFacts() {
    std::filesystem::copy_file(HALVARD_PLATFORM_DIR "/bin/zmprod_util", zm() + "/bin/zmprod_util");
    std::filesystem::copy_file(HALVARD_PLATFORM_DIR "/bin/zminfo", zm() + "/bin/zminfo");
    WriteFile(zm() + "/conf/zmprod_version", "V47\n");
    WriteFile(zm() + "/conf/zmupdates", "BUNDLE_TOVIK_QUELLOT\tTake 3\n");
    WriteFile(gw() + "/conf/vtp_gw.json", R"({"version":"2.0.0","tp_coll":true})");
  }

  // The shell line that runs halvard in this tree and echoes its status.
  std::string Command(const std::string& args, bool exec = false) const {
    return "export GWDIR='" + gw() + "' ZMDIR='" + zm() + "' GW_EVENTS_LOG='" + events() + "' PATH='" + zm() +
           "/bin':\"$PATH\"; " + (exec ? "exec '" : "'") + kHalvard + "' " + args;
  }
  // Starts halvard with args in the background, its output dropped; the
  // caller stops it with SIGTERM and reaps it.
  pid_t StartInBackground(const std::string& args) const {
    return testing_support::StartInBackground("exec >/dev/null 2>&1; " + Command(args, true));
  }
  std::string RunToEnd(const std::string& args) const {
    return utils::ExecBashCmd(Command(args) + "; echo \"status=$?\"").value;
  }

 private:
  TempDir tmp_;
};

TEST(Startup, FatalEndsPrintAndExitZero) {
  ProductTree tree;
  const std::string conf = tree.gw() + "/conf/";
  struct Case {
    std::string name, args, want;
  } cases[] = {
      {"missing configuration", "-conf none.json",
       "Failed to read configurations file ( " + conf + "none.json ) reason:  open " + conf +
           "none.json: no such file or directory\nstatus=0\n"},
      // An empty -conf names the directory itself, which does not decode.
      {"empty -conf", "-conf ''", "Failed to read configurations file ( " + conf + " ) reason:  "},
  };
  for (const auto& c : cases) {
    const std::string out = tree.RunToEnd(c.args);
    EXPECT_EQ(out.rfind(c.want, 0), 0u) << c.name << ":\n" << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << c.name << ":\n" << out;
  }
}

TEST(Startup, ReportSigningKeyIsCheckedAndThePlaceholderWarned) {
  const std::string kWarning =
      "msg=\"ReportSigningKey is not set: diagnostics reports are signed with the "
      "placeholder key and the diagnostics service rejects them\"";
  const std::string kBadForm = "ReportSigningKey must be 36 characters in UUID form";
  struct Case {
    std::string name;
    std::string key_member;  // JSON member text, "" for none
    bool starts;             // gets past the configuration (to the current-policy failure)
    bool warns;
  } cases[] = {
      {"no key", "", true, true},
      {"all-zero placeholder", R"("ReportSigningKey":"00000000-0000-0000-0000-000000000000",)", true, true},
      {"real key", R"("ReportSigningKey":"79b37bff-8fea-4b7d-8d9a-d21a7357cb2f",)", true, false},
      {"upper case", R"("ReportSigningKey":"79B37BFF-8FEA-4B7D-8D9A-D21A7357CB2F",)", false, false},
      {"no hyphens", R"("ReportSigningKey":"79b37bff8fea4b7d8d9ad21a7357cb2f",)", false, false},
      {"groups moved", R"("ReportSigningKey":"79b37bff8-fea-4b7d-8d9a-d21a7357cb2f",)", false, false},
      {"a word", R"("ReportSigningKey":"secret",)", false, false},
  };
  for (const auto& c : cases) {
    ProductTree tree;
    WriteFile(tree.gw() + "/conf/h.json", "{" + c.key_member + R"("Port":1,"LogFilePath":"h.log"})");
    const std::string out = tree.RunToEnd("-conf h.json -log warning");
    const std::string log_path = tree.gw() + "/log/h.log";
    if (c.starts) {
      EXPECT_NE(out.find("Failed to read current policy.\nstatus=0\n"), std::string::npos) << c.name << out;
      const std::string log = testing_support::ReadFile(log_path);
      EXPECT_EQ(log.find("level=warn") != std::string::npos && log.find(kWarning) != std::string::npos, c.warns)
          << c.name << ":\n"
          << log;
    } else {
      const std::string want =
          "Failed to read configurations file ( " + tree.gw() + "/conf/h.json ) reason:  " + kBadForm;
      EXPECT_EQ(out.rfind(want, 0), 0u) << c.name << ":\n" << out;
      EXPECT_NE(out.find("status=0"), std::string::npos) << c.name << ":\n" << out;
      // The key is a secret: the complaint does not show it.
      EXPECT_EQ(out.find("79b37bff"), std::string::npos) << c.name << ":\n" << out;
      EXPECT_EQ(out.find("secret"), std::string::npos) << c.name << ":\n" << out;
      EXPECT_FALSE(std::filesystem::exists(log_path)) << c.name;
    }
  }
}

TEST(Startup, MissingFactsAreReportedAndCurrentPolicyIsFatal) {
  ProductTree tree;
  tree.Config(testing_support::FreePort());
  const std::string out = tree.RunToEnd("-conf h.json");
  EXPECT_NE(out.find("Failed to read gw mt version reason: exit status 127\n"), std::string::npos) << out;
  EXPECT_NE(
      out.find("Failed to read gw api jsn file: open " + tree.gw() + "/conf/vtp_gw.json: no such file or directory\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Failed to read current policy.\nstatus=0\n"), std::string::npos) << out;
  // The logger existed by then: the failures are in the log at level error.
  const std::string log = testing_support::ReadFile(tree.gw() + "/log/h.log");
  EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Failed to read gw api jsn file:\""), std::string::npos) << log;
}

// The version query and the update-bundle listing run one after the other,
// each in its place: what a run logs (here the listing's output cut to what
// a program keeps) comes after the records of the steps before it, and
// every line of a listing of any length is parsed however long the query
// before it takes, so /info answers the bundle's take.
TEST(Startup, TheGatewayQueriesRunInTurnAndEveryListingLineCounts) {
  ProductTree tree;
  tree.GatewayFacts();
  tree.CurrentPolicy();
  const int port = testing_support::FreePort();
  tree.Config(port);
  const auto stand_in = [&](const std::string& name, const std::string& body) {
    WriteFile(tree.zm() + "/bin/" + name, "#!/usr/bin/env bash\n" + body);
    std::filesystem::permissions(tree.zm() + "/bin/" + name, std::filesystem::perms::owner_all);
  };
  // A slow query, then a listing of more than 1 MiB whose bundle line is
  // the last; its take says whether the query had ended before it began.
  stand_in("zmprod_util", "sleep 0.5\ntouch \"$ZMDIR/version.ended\"\nprintf 'V47\\n'\n");
  stand_in("zminfo",
           "if [ -e \"$ZMDIR/version.ended\" ]; then take=42; else take=0; fi\n"
           "yes \"$(printf 'HOTFIX_FILLER\\tno bundle on this line')\" | head -n 40000\n"
           "printf 'HOTFIX_LAST\\tBUNDLE_TOVIK_QUELLOT\\tTake %s\\n' \"$take\"\n");

  const pid_t pid = tree.StartInBackground("-conf h.json -log debug");
  ASSERT_GT(pid, 0);
  const bool up = testing_support::WaitFor([&] { return CanConnect(port); }, std::chrono::seconds(30));
  std::optional<testing_support::HttpAnswer> info;
  if (up) info = testing_support::HttpGet(port, "/info");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(up);
  ASSERT_TRUE(info);
  EXPECT_NE(info->body.find("GwVersion=V47\n"), std::string::npos) << info->body;
  EXPECT_NE(info->body.find("Take=42\n"), std::string::npos) << info->body;

  const std::string log = testing_support::ReadFile(tree.gw() + "/log/h.log");
  const size_t version_cmd = log.find("executing command: $ZMDIR/bin/zmprod_util");
  const size_t start = log.find("msg=start gwVer=V47");
  const size_t listing_cmd = log.find("executing command: zminfo");
  const size_t cut = log.find("msg=\"bash: output cut to 65536 of ");
  const size_t take = log.find("GWDIR=");
  ASSERT_NE(version_cmd, std::string::npos) << log;
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(listing_cmd, std::string::npos) << log;
  ASSERT_NE(cut, std::string::npos) << log;
  ASSERT_NE(take, std::string::npos) << log;
  EXPECT_LT(version_cmd, start) << log;
  EXPECT_LT(start, listing_cmd) << log;
  EXPECT_LT(listing_cmd, cut) << log;
  EXPECT_LT(cut, take) << log;
}

TEST(Startup, BadOptionsExitTwoWithUsage) {
  ProductTree tree;
  for (const std::string args : {"-bogus", "-conf", "-h", "--help"}) {
    const std::string out = tree.RunToEnd(args);
    EXPECT_NE(out.find("-conf string"), std::string::npos) << args << ":\n" << out;
    EXPECT_NE(out.find("status=2"), std::string::npos) << args << ":\n" << out;
  }
}

TEST(Startup, ServesUntilStoppedAndEndsWhenPortIsTaken) {
  ProductTree tree;
  const int port = tree.ReadyToServe();

  // Start in the background and wait until it accepts connections.
  const pid_t pid = tree.StartInBackground("-conf h.json -log info");
  ASSERT_GT(pid, 0);
  const bool up = testing_support::WaitFor([&] { return CanConnect(port); });
  EXPECT_TRUE(up);
  // The start-up event went out before serving began.
  EXPECT_NE(testing_support::ReadFile(tree.events())
                .find("event type=5 2009=HALVARD: Launched: 127.0.0.1:" + std::to_string(port)),
            std::string::npos);

  // A second instance on the same port: start-up completes, the listener
  // fails at once, the failure is logged at info, and the exit is normal.
  if (up) {
    const std::string out = tree.RunToEnd("-conf h.json -log info");
    EXPECT_EQ(out, "status=0\n");
    const std::string log = testing_support::ReadFile(tree.gw() + "/log/h.log");
    EXPECT_NE(log.find("level=info"), std::string::npos);
    EXPECT_NE(log.find("gwVer=V47"), std::string::npos) << log;
    EXPECT_NE(log.find("event=\"listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use\""),
              std::string::npos)
        << log;
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Each stop signal ends the service in order, with status 0: what the
// terminal's hang-up sends as well as what a supervisor sends.
TEST(Startup, StopSignalsEndServingWithStatusZero) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ProductTree tree;
    const int port = tree.ReadyToServe();
    const pid_t pid = tree.StartInBackground("-conf h.json -log info");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing_support::WaitFor([&] { return CanConnect(port); }));
    testing_support::HttpConnection kept(port);
    auto mode = kept.Get("/mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->body, "NONE");

    const auto stopped = testing_support::SignalAndReap(pid, sig);
    ASSERT_TRUE(stopped.ended);
    EXPECT_TRUE(WIFEXITED(stopped.status)) << stopped.status;
    EXPECT_EQ(WEXITSTATUS(stopped.status), 0);
    // The idle connection was closed, not left to the process's end alone.
    EXPECT_TRUE(kept.ClosedByPeer());
    EXPECT_NE(testing_support::ReadFile(tree.gw() + "/log/h.log").find("event=\"http: Server closed\""),
              std::string::npos);
  }
}

// A stop signal while start-up waits on a program: the program ends at
// once, start-up ends before the start-up event and the bind, and the
// service exits with status 0.
TEST(Startup, AStopDuringStartUpSendsNoEventAndBindsNoPort) {
  ProductTree tree;
  const int port = tree.ReadyToServe();
  const std::string version_tool = tree.zm() + "/bin/zmprod_util";
  const std::string started = tree.zm() + "/version.started";
  std::filesystem::remove(version_tool);
  WriteFile(version_tool, "#!/bin/sh\n: > '" + started + "'\nexec sleep 300\n");
  std::filesystem::permissions(version_tool, std::filesystem::perms::owner_all);
  const pid_t pid = tree.StartInBackground("-conf h.json -log info");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return std::filesystem::exists(started); }));
  const auto stopped = testing_support::SignalAndReap(pid, SIGTERM);
  ASSERT_TRUE(stopped.ended);
  EXPECT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) << stopped.status;
  EXPECT_FALSE(CanConnect(port));
  const std::string events =
      std::filesystem::exists(tree.events()) ? testing_support::ReadFile(tree.events()) : std::string();
  EXPECT_EQ(events.find("Launched"), std::string::npos) << events;
  const std::string log = testing_support::ReadFile(tree.gw() + "/log/h.log");
  EXPECT_EQ(log.find("Init Server"), std::string::npos) << log;
}

// A client that sends requests and never reads the answers leaves an
// answer in progress for good; the stop ends within its bound all the same.
TEST(Startup, AStopEndsWithinItsBoundWhateverAClientDoes) {
  ProductTree tree;
  const int port = tree.ReadyToServe();
  const pid_t pid = tree.StartInBackground("-conf h.json -log info");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return CanConnect(port); }));
  const int fd = testing_support::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  // Until the service's answers fill both sides' buffers and its requests
  // back up here: the connection takes nothing more for a second.
  const std::string request = "GET /mode HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += request;
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        if (write(fd, burst.data(), burst.size()) >= 0 || errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, 1, 1000) == 0;
      },
      std::chrono::seconds(60)));
  const auto stopped = testing_support::SignalAndReap(pid, SIGTERM, std::chrono::seconds(20));
  close(fd);
  ASSERT_TRUE(stopped.ended);
  EXPECT_TRUE(WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) << stopped.status;
  EXPECT_LT(stopped.took, std::chrono::seconds(15));
  RecordProperty("stop_ms", static_cast<int>(stopped.took.count()));
}

TEST(Startup, ThousandsOfIdleConnectionsDoNotDelayAnAnswer) {
  // Every idle connection costs a descriptor here and one in the service,
  // which inherits this limit through bash.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  // The 32-bit build runs under emulation on most machines: fewer there.
  const rlim_t wanted = sizeof(void*) == 4 ? 1500 : 4000;
  const rlim_t idle = std::min<rlim_t>(wanted, files.rlim_cur > 200 ? files.rlim_cur - 200 : 0);
  ASSERT_GE(idle, 500u) << "the descriptor limit is too low for this test";

  ProductTree tree;
  const int port = tree.ReadyToServe();
  const pid_t pid = tree.StartInBackground("-conf h.json -log error");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing_support::WaitFor([&] { return CanConnect(port); }));

  std::vector<int> fds;
  for (rlim_t i = 0; i < idle; ++i) {
    const int fd = testing_support::ConnectLoopback(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), idle);
  // A request on one of them proves the service took them all in, not just
  // the kernel's queue.
  {
    testing_support::HttpConnection last(port);
    ASSERT_TRUE(last.Get("/mode"));
  }
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = testing_support::HttpGet(port, "/mode");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "NONE");
    fastest = std::min(fastest, took);
  }
  EXPECT_LT(fastest, std::chrono::milliseconds(50));

  // The service keeps few threads whatever the number of connections.
  const std::string status = testing_support::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stoi(status.substr(at + 8)), 64) << status.substr(at, 20);

  for (int fd : fds) close(fd);
  kill(pid, SIGTERM);
  int exit_status = 0;
  waitpid(pid, &exit_status, 0);
}

}  // namespace
