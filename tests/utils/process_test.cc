#include "utils/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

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
  auto [out, err] = utils::SystemRunner().Run(
      {"bash", "-c",
       "read -t 1 line; echo stdin=$?; "
       "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked || echo closed; "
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
    threads.emplace_back([&outs, i] {
      outs[i] = utils::ExecBashCmd("for n in 1 2 3; do echo " + std::to_string(i) + "; done").value;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(outs[i], n + "\n" + n + "\n" + n + "\n");
  }
}

TEST(RedactCredentials, RemovesUserInfoFromUrls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"curl_cli -x http://user:secret@proxy:8080 https://h/x",
       "curl_cli -x http://proxy:8080 https://h/x"},
      {"a https://u@h/p b ftp://x:y@z", "a https://h/p b ftp://z"},
      {"mail me@example.com http://h/a@b", "mail me@example.com http://h/a@b"},
      {"no urls here", "no urls here"},
      {"http://p:w@", "http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::RedactCredentials(c.in), c.out) << c.in;
}

}  // namespace
