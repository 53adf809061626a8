/*
 * Tests send_tp_collector and vexal_report_user_allow_upload_content_enabled against a test
 * platform library that is steered by environment variables and writes the events and error lines
 * it receives into two files, which the tests read back. The fixture points both log variables at
 * a fresh temporary directory and unsets the three steering variables. With the steering variables
 * unset, sends are accepted, lists are made and approval is unset. Table tests clear the files
 * before each case and set steering variables per case. One test loads a second build of the
 * library through dlopen. A threaded test checks that concurrent sends neither mix attributes nor
 * lose main loop runs.
 */
#include "merrow/merrow.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::FileLines;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The platform stand-in writes what reached it into these two files.
class MerrowTest : public ::testing::Test {
 protected:
  // Each call rereads the whole file, so a case that removed the file first sees only its own
  // lines. The failure cases expect an empty vector for a file that was removed and never written
  // again.
  std::vector<std::string> Events() const { return FileLines(events_); }
  std::vector<std::string> Errors() const { return FileLines(errors_); }

  // Members are initialized in declaration order. dir_ must come before the paths built from it,
  // and the paths must come before the ScopedEnv members that export them.
  TempDir dir_;
  std::string events_ = dir_.Sub("events.log");
  std::string errors_ = dir_.Sub("error.log");
  ScopedEnv events_env_{"GW_EVENTS_LOG", events_};
  ScopedEnv errors_env_{"GW_EVENTS_ERROR_LOG", errors_};
  // std::nullopt is the same value the approval table uses for its unset case, so these three give
  // every test a start with no steering value from the surrounding environment.
  ScopedEnv refuse_env_{"GW_EVENTS_REFUSE_SEND", std::nullopt};
  ScopedEnv list_env_{"GW_EVENTS_LIST_FAIL", std::nullopt};
  ScopedEnv approval_env_{"GW_EVENTS_APPROVAL", std::nullopt};
};

// The flag adds 3030=1 for any non-zero value, including 7 and -1, and a null message drops 2009.
// With neither, a bare type-5 event is still sent and the main loop still runs. A refused send or
// a failed list creation returns 0, writes only its one error line and leaves the event file
// empty.
TEST_F(MerrowTest, SendsTheEventAndRunsTheLoop) {
  struct Case {
    const char* name;
    int32_t flag;
    const char* message;
    const char* refuse_env;
    const char* list_fail_env;
    int32_t want_answer;
    std::vector<std::string> want_events;
    std::vector<std::string> want_errors;
  };
  const Case cases[] = {
      {"flag and message",
       1,
       "HALVARD: x",
       nullptr,
       nullptr,
       1,
       {"event type=5 3030=1 2009=HALVARD: x", "mainloop"},
       {}},
      {"any non-zero flag", 7, "m", nullptr, nullptr, 1, {"event type=5 3030=1 2009=m", "mainloop"}, {}},
      {"negative flag", -1, nullptr, nullptr, nullptr, 1, {"event type=5 3030=1", "mainloop"}, {}},
      {"message only", 0, "HALVARD: up", nullptr, nullptr, 1, {"event type=5 2009=HALVARD: up", "mainloop"}, {}},
      {"empty event", 0, nullptr, nullptr, nullptr, 1, {"event type=5", "mainloop"}, {}},
      {"send refused", 1, "HALVARD: x", "1", nullptr, 0, {}, {"tp_events_cl_send_attrib_list() failed"}},
      {"no list", 1, "HALVARD: x", nullptr, "1", 0, {}, {"lst_create() failed"}},
  };
  // Removing both files keeps lines from earlier cases out of this one. The per-case ScopedEnv
  // objects override the fixture's unset values only until the end of the iteration.
  for (const Case& c : cases) {
    std::filesystem::remove(events_);
    std::filesystem::remove(errors_);
    ScopedEnv refuse("GW_EVENTS_REFUSE_SEND", c.refuse_env ? std::optional<std::string>(c.refuse_env) : std::nullopt);
    ScopedEnv list_fail("GW_EVENTS_LIST_FAIL",
                        c.list_fail_env ? std::optional<std::string>(c.list_fail_env) : std::nullopt);
    EXPECT_EQ(send_tp_collector(c.flag, c.message), c.want_answer) << c.name;
    EXPECT_EQ(Events(), c.want_events) << c.name;
    EXPECT_EQ(Errors(), c.want_errors) << c.name;
  }
}

// Only approval 1 answers 1. Both 0 and unset read as not approved, -1 reads as check failed, and
// values such as 2 or -2 read as invalid. Every case writes the entry line and then exactly one
// outcome line.
TEST_F(MerrowTest, AnswersTheUploadApproval) {
  struct Case {
    std::optional<std::string> approval;
    int32_t want_answer;
    const char* want_line;
  };
  const Case cases[] = {
      {"1", 1, "allow_upload_access eUDA_APPROVED"},
      {"0", 0, "allow_upload_access eUDA_NOT_APPROVED"},
      {std::nullopt, 0, "allow_upload_access eUDA_NOT_APPROVED"},
      {"-1", 0, "allow_upload_access eUDA_CHECK_FAILED"},
      {"2", 0, "invalid allow_upload_access"},
      {"-2", 0, "invalid allow_upload_access"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(errors_);
    ScopedEnv approval("GW_EVENTS_APPROVAL", c.approval);
    // The "(unset)" text only labels failure messages and is never sent to the library.
    const std::string input = c.approval.value_or("(unset)");
    EXPECT_EQ(vexal_report_user_allow_upload_content_enabled(), c.want_answer) << "approval " << input;
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"vexal_report_user_allow_upload_content_enabled called", c.want_line}))
        << "approval " << input;
  }
  // The events file is not cleared inside the loop, so this one check covers all six approval
  // calls.
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

// The build under lib/merrow-3029 sends its flag as attribute 3029 instead of 3030, and the rest
// of the event is the same.
TEST_F(MerrowTest, OtherReleaseBuildUsesItsOwnFlagAttribute) {
  // Both builds export the same names, so the second is opened beside the
  // one this test is linked against and its function taken from its handle.
  const std::string path = std::string(HALVARD_BIN_DIR) + "/../lib/merrow-3029/libmerrow.so";
  // RTLD_LOCAL keeps this copy's symbols out of the global namespace, so they cannot take the
  // place of the linked build's send_tp_collector for the other tests.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using SendFn = int32_t (*)(int32_t, const char*);
  auto send = reinterpret_cast<SendFn>(dlsym(lib, "send_tp_collector"));
  ASSERT_NE(send, nullptr) << dlerror();
  EXPECT_EQ(send(1, "HALVARD: x"), 1);
  EXPECT_EQ(Events(), (std::vector<std::string>{"event type=5 3029=1 2009=HALVARD: x", "mainloop"}));
  dlclose(lib);
}

// Eight threads each send 25 distinct messages. The lines are compared as multisets because the
// interleaving across threads has no fixed order.
TEST_F(MerrowTest, ConcurrentSendsKeepTheirOwnAttributes) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string msg = std::to_string(t) + "-" + std::to_string(i);
        // Odd threads flag their events, so a mixed-up record shows.
        EXPECT_EQ(send_tp_collector(t % 2, msg.c_str()), 1);
      }
    });
  }
  for (auto& th : threads) th.join();

  // Builds the exact line each send should write. For example, thread 3's fourth send gives "event
  // type=5 3030=1 2009=3-3", and thread 2's fourth gives "event type=5 2009=2-3".
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      want.insert(std::string("event type=5 ") + (t % 2 ? "3030=1 " : "") + "2009=" + std::to_string(t) + "-" +
                  std::to_string(i));
    }
  }
  std::multiset<std::string> got;
  int loops = 0;
  // The mainloop lines are counted, not matched, so where they fall between event lines does not
  // matter. The count must be 200, one per send.
  for (const auto& line : Events()) {
    if (line == "mainloop") {
      ++loops;
    } else {
      got.insert(line);
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(loops, kThreads * kPerThread);
}

}  // namespace
