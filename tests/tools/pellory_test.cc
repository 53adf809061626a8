// The broadcast message tool against the in-process platform stand-ins: the
// event loop ends once idle, and GW_STANDIN_FAIL makes one library call fail.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::ScopedEnv;

constexpr char kPellory[] = HALVARD_BIN_DIR "/pellory";

constexpr char kUsage[] =
    "Tool for sending and receiving broadcasts \n"
    "\n"
    "Usage: pellory [-d <topic>] [-s] myname message \n"
    "       -s: also send broadcast \n"
    "\n"
    "Example: pellory -s tester GX1_INSTALLED \n"
    "Example: pellory -s orvek REZ_INSTALLED \n";

std::string Registered(const std::string& name, const std::string& msg) {
  return "registered to message: my_name=" + name + " msg=" + msg + " \n...\n";
}

std::string Sent(const std::string& name, const std::string& msg) {
  return "sent broadcast message: my_name=" + name + " msg=" + msg + " \n...\n";
}

// The handler's printed lines (standard output) and its log line (the
// platform's error(), standard error in the stand-in).
std::string GotOut(const std::string& name, const std::string& src, const std::string& msg) {
  return "got message: my_name=" + name + " src=" + src + " msg=" + msg + " \n" + "hit ctrl-c to exit \n";
}

std::string GotLog(const std::string& src, const std::string& msg) {
  return "pellory: pellory_msg_handler: src=" + src + " msg=" + msg + "\n";
}

// Each stream on its own: the usage text, the trace and the platform's log
// lines go to standard error, the tool's messages to standard output.
TEST(PelloryTest, Runs) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> fail;  // GW_STANDIN_FAIL
    std::string out;
    std::string err;
  };
  const std::string trace_s = "TdAddTopic topic=-s level=5\n";
  const std::string usage = kUsage;
  const Case cases[] = {
      // Missing arguments.
      {{}, {}, "", usage},
      {{"-s"}, {}, "", usage},
      {{"tester"}, {}, "", usage},
      {{"-s", "tester"}, {}, "", usage},
      {{"-d"}, {}, "", usage},
      {{"-d", "TOPIC"}, {}, "", "TdAddTopic topic=TOPIC level=5\n" + usage},
      {{"-d", "TOPIC", "-s"}, {}, "", "TdAddTopic topic=TOPIC level=5\n" + usage},
      // Registration, with and without the broadcast.
      {{"tester", "X"}, {}, Registered("tester", "X"), ""},
      {{"-d", "-s", "tester", "X"}, {}, Registered("tester", "X"), trace_s},
      {{"-s", "tester", "X", "ignored"},
       {},
       Registered("tester", "X") + Sent("tester", "X") + GotOut("tester", "tester", "X"),
       GotLog("tester", "X")},
      {{"-d", "MSG", "-s", "me", "hello world"},
       {},
       Registered("me", "hello world") + Sent("me", "hello world") + GotOut("me", "me", "hello world"),
       "TdAddTopic topic=MSG level=5\n" + GotLog("me", "hello world")},
      // Input reaches printf only as an argument, never as the format.
      {{"-s", "%s%n", "%x%n"},
       {},
       Registered("%s%n", "%x%n") + Sent("%s%n", "%x%n") + GotOut("%s%n", "%s%n", "%x%n"),
       GotLog("%s%n", "%x%n")},
      // Failures of the platform, each ending with status 0.
      {{"-s", "tester", "X"},
       "ZMPROD_init_error_logging",
       "pellory: Failed to initialize debug messages. Exiting ...\n",
       ""},
      {{"tester"}, "ZMPROD_init_error_logging", "pellory: Failed to initialize debug messages. Exiting ...\n", ""},
      {{"-s", "tester", "X"}, "gwd_env_init", "", "pellory: Failed to initialize TIC\n"},
      {{"-s", "tester", "X"}, "zmtic_init", "", "pellory: Failed to initialize TIC\n"},
      {{"-s", "tester", "X"},
       "zmtic_ready",
       "",
       "pellory: pellory_zmtic_cb: zmtic_init failed. returned: authentication failed\n"},
      {{"-s", "tester", "X"}, "msg_register", "", "pellory: pellory_zmtic_cb: msg_register() failed\n"},
      {{"-s", "tester", "X"},
       "msg_send_broadcast",
       Registered("tester", "X"),
       "pellory: pellory_zmtic_cb: msg_send_broadcast() failed\n"},
  };
  ScopedEnv loop("GW_STANDIN_LOOP", "idle");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " fail=" + c.fail.value_or(""));
    ScopedEnv fail("GW_STANDIN_FAIL", c.fail);
    std::vector<std::string> argv{kPellory};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testing_support::ProgramRun run = testing_support::RunProgram(argv);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
