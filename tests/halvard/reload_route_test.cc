// /reload as the server runs it: timed from its request's arrival, its wait
// for its turn included; every way out, a refused or stopped one included,
// ends with the record "processed in"; and one reload's answer is written
// before the next reload begins.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "halvard/current_policy.h"
#include "halvard/handlers.h"
#include "tests/halvard/fakes.h"
#include "tests/halvard/running_server.h"
#include "tests/support/test_support.h"

namespace {

using halvard_test::FakeProfiles;
using halvard_test::Gate;
using halvard_test::MakeManager;
using halvard_test::RunningServer;
using Clock = std::chrono::steady_clock;

constexpr char kReload[] = "GET /reload?mode=VERIDANE&state_dir=/s/state/local HTTP/1.1\r\nHost: x\r\n\r\n";

// A duration text of the timing record ("250µs", "1.5ms", "2.000123s").
Clock::duration ParseDuration(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"(([0-9.]+)(ns|µs|ms|s))"))) {
    ADD_FAILURE() << "not a duration: " << text;
    return {};
  }
  const double n = std::stod(m[1]);
  const double ns = m[2] == "ns" ? n : m[2] == "µs" ? n * 1e3 : m[2] == "ms" ? n * 1e6 : n * 1e9;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

class ReloadRouteTest : public ::testing::Test {
 protected:
  ReloadRouteTest() { halvard::SetCurrentMode(policy::kModeVeridane); }

  // The first load waits at the gate; load_started holds when the last began.
  halvard::HandlerDeps Deps() {
    halvard::HandlerDeps deps;
    deps.transform = [](const std::string&, const utils::Logger&, const std::string&, const std::string& d) {
      return d;
    };
    deps.load_policy = [this](policy::Mode, const std::string&, const std::string&, const policy::VersionInputs&) {
      load_started_ = Clock::now();
      if (++loads_ == 1) gate_.Pass();
      return utils::Result<policy::LoadOutcome>{{MakeManager(std::make_unique<FakeProfiles>()), {}}, {}};
    };
    deps.send_event = [](bool, const std::string&) {};
    deps.convert_report = [](const std::string& r) { return utils::Result<std::string>{r, {}}; };
    deps.send_report = [](const std::string&) {};
    deps.send_report_by_policy_change = [](const std::string&, const std::string&) {};
    deps.current_policy_path = process_.gw().Sub("vexal_current_policy");
    return deps;
  }

  // The reloads' records, in order: "Start", "refused" (too many waiting),
  // "StatusOK" and "processed in <time>".
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    for (const auto& line : process_.sink()->Lines()) {
      std::smatch m;
      if (line.find("caller=ReloadHandler msg=Start") != std::string::npos) {
        out.push_back("Start");
      } else if (line.find("caller=ReloadHandler msg=StatusOK") != std::string::npos) {
        out.push_back("StatusOK");
      } else if (std::regex_search(line, m, std::regex("caller=ReloadHandler event=\"processed in ([^\"]+)\""))) {
        out.push_back("processed in " + m[1].str());
      } else if (line.find("level=error") != std::string::npos &&
                 line.find("event=\"reload refused: too many reloads waiting\"") != std::string::npos) {
        out.push_back("refused");
      }
    }
    return out;
  }
  // Records() with the times left out.
  std::vector<std::string> Kinds() const {
    auto out = Records();
    for (auto& r : out) {
      if (r.starts_with("processed in ")) r = "processed";
    }
    return out;
  }
  bool KindsAre(const std::vector<std::string>& want) const {
    return testing_support::WaitFor([&] { return Kinds() == want; });
  }

  testing_support::ProcessState process_{utils::LogLevel::kInfo};
  Gate gate_;
  std::atomic<int> loads_{0};
  std::atomic<Clock::time_point> load_started_{};
};

TEST_F(ReloadRouteTest, StartComesOnArrivalAndEveryWayOutEndsWithTheTimingRecord) {
  halvard::Handlers handlers(utils::BaseLogger(), nullptr, Deps());
  halvard::HttpServer::Options options;
  options.max_waiting_reloads = 1;
  RunningServer srv(handlers.Routes(), options);
  testing_support::HttpConnection running(srv.port()), waiting(srv.port()), past(srv.port());

  ASSERT_TRUE(running.Send(kReload));
  ASSERT_TRUE(gate_.Arrived(1));
  // The second is logged as it arrives, while the first holds the turn.
  ASSERT_TRUE(waiting.Send(kReload));
  EXPECT_TRUE(KindsAre({"Start", "Start"})) << testing::PrintToString(Kinds());

  // Past the bound: refused at once, and timed all the same.
  ASSERT_TRUE(past.Send(kReload));
  auto refused = past.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service unavailable: too many reloads waiting");
  EXPECT_TRUE(KindsAre({"Start", "Start", "Start", "refused", "processed"})) << testing::PrintToString(Kinds());

  // A stop answers the waiting one, which is timed too.
  std::thread stopper([&] { srv.Stop(); });
  auto stopped = waiting.Read();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 503);
  EXPECT_EQ(stopped->body, "Service unavailable: stopping");
  EXPECT_TRUE(KindsAre({"Start", "Start", "Start", "refused", "processed", "processed"}))
      << testing::PrintToString(Kinds());

  // The running one finishes; its record comes once its answer is written.
  gate_.Open();
  auto done = running.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "Policy was successfully reloaded. Mode: VERIDANE");
  stopper.join();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"Start", "Start", "Start", "refused", "processed", "processed",
                                               "StatusOK", "processed"}));
  EXPECT_EQ(loads_.load(), 1);
}

TEST_F(ReloadRouteTest, TheTimeOfAReloadCoversItsWait) {
  halvard::Handlers handlers(utils::BaseLogger(), nullptr, Deps());
  RunningServer srv(handlers.Routes());
  testing_support::HttpConnection first(srv.port()), second(srv.port());
  ASSERT_TRUE(first.Send(kReload));
  ASSERT_TRUE(gate_.Arrived(1));
  ASSERT_TRUE(second.Send(kReload));
  ASSERT_TRUE(KindsAre({"Start", "Start"}));
  // Taken once the second's start is logged, so no later than its arrival:
  // the time from here to the load's start is part of what it waited.
  const auto sent = Clock::now();
  // The second waits while the first holds its turn: for at least this long.
  testing_support::WaitFor([&] { return Clock::now() - sent >= std::chrono::milliseconds(50); });
  gate_.Open();
  for (auto* conn : {&first, &second}) {
    auto answer = conn->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  ASSERT_TRUE(KindsAre({"Start", "Start", "StatusOK", "processed", "StatusOK", "processed"}));
  const auto records = Records();
  const auto waited = load_started_.load() - sent;
  EXPECT_GE(ParseDuration(records.back().substr(std::string("processed in ").size())), waited)
      << records.back() << ", waited " << std::chrono::duration<double, std::milli>(waited).count() << "ms";
}

// A waiting reload whose client hangs up is dropped, with a record and its
// timing record, and frees its place; one whose client is still there runs.
TEST_F(ReloadRouteTest, AWaitingReloadWhoseClientHasGoneIsDropped) {
  halvard::Handlers handlers(utils::BaseLogger(), nullptr, Deps());
  halvard::HttpServer::Options options;
  options.max_waiting_reloads = 2;
  RunningServer srv(handlers.Routes(), options);
  testing_support::HttpConnection running(srv.port()), staying(srv.port());
  ASSERT_TRUE(running.Send(kReload));
  ASSERT_TRUE(gate_.Arrived(1));
  ASSERT_TRUE(staying.Send(kReload));
  {
    testing_support::HttpConnection leaving(srv.port());
    ASSERT_TRUE(leaving.Send(kReload));
    ASSERT_TRUE(KindsAre({"Start", "Start", "Start"}));
    // Both places are taken now.
    auto refused = srv.Client()->Request("GET", "/reload");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
  }  // its client hangs up
  const auto dropped = [&] {
    size_t n = 0;
    for (const auto& line : process_.sink()->Lines()) {
      n += line.find("level=warn") != std::string::npos &&
           line.find("event=\"reload dropped: its client has gone while it waited\"") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(testing_support::WaitFor([&] { return dropped() == 1; }));
  EXPECT_TRUE(KindsAre({"Start", "Start", "Start", "Start", "refused", "processed", "processed"}))
      << testing::PrintToString(Kinds());
  // Its place is free again.
  testing_support::HttpConnection later(srv.port());
  ASSERT_TRUE(later.Send(kReload));
  ASSERT_TRUE(KindsAre({"Start", "Start", "Start", "Start", "refused", "processed", "processed", "Start"}));

  gate_.Open();
  for (auto* conn : {&running, &staying, &later}) {
    auto answer = conn->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(loads_.load(), 3);
  EXPECT_EQ(dropped(), 1u);
}

// The answer of a reload whose client does not read it yet holds the turn:
// the next reload's answer does not reach its own client before it.
TEST(ReloadLane, AReloadsAnswerIsWrittenBeforeTheNextReloadRuns) {
  std::atomic<int> runs{0};
  auto reload = [&](const utils::HttpRequest& req, utils::HttpResponse& res) {
    ++runs;
    // Far more than the sockets of a loopback connection take.
    res.Write(200, req.Param("big").empty() ? "small" : std::string(32 << 20, 'b'));
  };
  RunningServer srv({{"/reload", reload, halvard::Work::kReload}});
  testing_support::HttpConnection big(srv.port()), small(srv.port());
  ASSERT_TRUE(big.Send("GET /reload?big=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return runs.load() == 1; }));
  ASSERT_TRUE(small.Send("GET /reload HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = std::async(std::launch::async, [&] { return small.Read(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "answered while the reload before it was still being written";
  EXPECT_EQ(runs.load(), 1);
  auto first = big.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.size(), 32u << 20);
  auto answer = second.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "small");
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
