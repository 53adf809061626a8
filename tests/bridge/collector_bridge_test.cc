/*
 * Exercises CollectorBridge's report sending and upload approval against the events library's
 * behaviour, which is steered by GW_EVENTS_* environment variables. Each accepted event appears in
 * the file named by GW_EVENTS_LOG, followed by a "mainloop" line, while the bridge's log records
 * are captured by the process sink. A fixture gives each test a fresh directory and clears the
 * steering variables. A switch the test can flip between calls feeds the bridge.
 */
#include "utils/bridge/collector_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::FileLines;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WithoutTimestamp;
using Lines = std::vector<std::string>;

// Members initialise in declaration order, so the environment entries follow dir_ and events_,
// which they use, and bridge_ comes after collector_on_, which its lambda reads. The refuse, list
// and approval variables are cleared so the outside environment cannot change a test.
class CollectorBridgeTest : public ::testing::Test {
 protected:
  // Timestamps are stripped so that whole records can be compared exactly.
  Lines Records() const {
    Lines out;
    for (const auto& line : sink_->Lines()) out.push_back(WithoutTimestamp(line));
    return out;
  }
  Lines Events() const { return FileLines(events_); }

  testing_support::ProcessState process_;
  std::shared_ptr<testing_support::CaptureSink> sink_ = process_.sink();
  TempDir dir_;
  std::string events_ = dir_.Sub("events.log");
  ScopedEnv events_env_{"GW_EVENTS_LOG", events_};
  ScopedEnv errors_env_{"GW_EVENTS_ERROR_LOG", dir_.Sub("error.log")};
  ScopedEnv refuse_env_{"GW_EVENTS_REFUSE_SEND", std::nullopt};
  ScopedEnv list_env_{"GW_EVENTS_LIST_FAIL", std::nullopt};
  ScopedEnv approval_env_{"GW_EVENTS_APPROVAL", std::nullopt};
  // The collector switch the bridge is handed, asked at each event.
  std::atomic<bool> collector_on_{false};
  utils::CollectorBridge bridge_{[this] { return collector_on_.load(); }};
};

TEST_F(CollectorBridgeTest, SendsNothingWhileTheCollectorIsOff) {
  // With the switch off, the bridge logs the call and then an error, writes no "done" record and
  // sends no event.
  bridge_.SendTpCollectorReport(true, "boom");
  EXPECT_EQ(Events(), Lines{});
  EXPECT_EQ(Records(), (Lines{
                           R"(level=debug caller=SendTpCollectorReport event="called with message=boom")",
                           R"(level=error caller=SendTpCollectorReport event="tp collector is not active")",
                       }));
  // The switch is asked at each event, not once.
  collector_on_ = true;
  bridge_.SendTpCollectorReport(true, "now");
  // An error report carries the extra "3030=1" field, and the message is sent prefixed with
  // "HALVARD: ".
  EXPECT_EQ(Events(), (Lines{"event type=5 3030=1 2009=HALVARD: now", "mainloop"}));
}

TEST_F(CollectorBridgeTest, HandsThePrefixedMessageToTheLibrary) {
  struct Case {
    bool is_error;
    std::string msg;
    std::string want_event;
  };
  // The cases show that a non-error report omits 3030, that an empty message is still sent, and
  // that a message with an embedded NUL reaches the event only up to that byte ("cut").
  const Case cases[] = {
      {false, "Launched: 0.0.0.0:8080", "event type=5 2009=HALVARD: Launched: 0.0.0.0:8080"},
      {true, "E", "event type=5 3030=1 2009=HALVARD: E"},
      {true, "", "event type=5 3030=1 2009=HALVARD: "},
      {false, std::string("cut\0here", 8), "event type=5 2009=HALVARD: cut"},
  };
  collector_on_ = true;
  for (const Case& c : cases) {
    // The events file is removed so that each case sees only its own event.
    std::filesystem::remove(events_);
    bridge_.SendTpCollectorReport(c.is_error, c.msg);
    EXPECT_EQ(Events(), (Lines{c.want_event, "mainloop"})) << "message: " << c.msg;
  }
  const Lines records = Records();
  // Each case writes exactly two records, the call and "done".
  ASSERT_EQ(records.size(), 2 * std::size(cases));
  EXPECT_EQ(records[0],
            R"(level=debug caller=SendTpCollectorReport event="called with message=Launched: 0.0.0.0:8080")");
  EXPECT_EQ(records[1], "level=debug caller=SendTpCollectorReport event=done");
}

TEST_F(CollectorBridgeTest, LogsARefusedEventAndGoesOn) {
  collector_on_ = true;
  // Overrides the fixture's cleared variable for this test only; a refused send logs an error and
  // still ends with "done".
  ScopedEnv refuse("GW_EVENTS_REFUSE_SEND", "1");
  bridge_.SendTpCollectorReport(true, "not allowed to send reports");
  EXPECT_EQ(Events(), Lines{});
  EXPECT_EQ(Records(),
            (Lines{
                R"(level=debug caller=SendTpCollectorReport event="called with message=not allowed to send reports")",
                R"(level=error caller=SendTpCollectorReport error="failed to send message via tp collector")",
                "level=debug caller=SendTpCollectorReport event=done",
            }));
}

TEST_F(CollectorBridgeTest, AsksTheLibraryForTheUploadApproval) {
  struct Case {
    std::string approval;
    bool want;
    std::string want_record;
  };
  // Only "1" counts as approval; "0", "-1" and "2" all answer false with the same error record.
  const Case cases[] = {
      {"1", true, R"(level=info caller=AllowSendingUserDataToZelmor event="user allows to upload content")"},
      {"0", false, R"(level=error caller=AllowSendingUserDataToZelmor event="user not allows to upload content")"},
      {"-1", false, R"(level=error caller=AllowSendingUserDataToZelmor event="user not allows to upload content")"},
      {"2", false, R"(level=error caller=AllowSendingUserDataToZelmor event="user not allows to upload content")"},
  };
  for (const Case& c : cases) {
    // A fresh sink per case keeps each case's records apart.
    sink_ = process_.Restart();
    ScopedEnv approval("GW_EVENTS_APPROVAL", c.approval);
    EXPECT_EQ(bridge_.AllowSendingUserDataToZelmor(), c.want) << "approval " << c.approval;
    EXPECT_EQ(Records(), (Lines{"level=debug caller=AllowSendingUserDataToZelmor event=called", c.want_record}))
        << "approval " << c.approval;
  }
}

}  // namespace
