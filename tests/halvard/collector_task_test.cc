/*
 * Tests the collector task, which reads the mode from the current policy file, sends a diagnostics
 * report, asks the service for five profile flags in VERIDANE mode and rewrites a CSV with one
 * row. FakeService runs a real HttpServer on a loopback port and points the loopback client at it.
 * It answers /policy/<key> from a table and records every path it is asked for. veridaneCollector
 * is driven by a wait callback that receives each wait's length; returning false ends the loop, so
 * tests use the callback to count rounds, change the policy file between rounds and read the CSV
 * after a round. TearDown clears the loopback address so no later test reaches a server that has
 * been destroyed.
 */
#include "halvard/collector_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "halvard/http_server.h"
#include "tests/support/test_support.h"
#include "utils/loopback_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Every round rewrites the CSV from scratch, so after a round it holds exactly this header and one
// row.
constexpr char kHeaderLine[] = "mode,ab_enabled,av_enabled,ips_enabled,te_enabled,tex_enabled\n";

// Only PolicyType varies; for example PolicyFile("NONE") gives
// {"PolicyType":"NONE","StateDir":"/s","UpdatesDir":"/u"}.
std::string PolicyFile(const std::string& mode) {
  return R"({"PolicyType":")" + mode + R"(","StateDir":"/s","UpdatesDir":"/u"})";
}

// The service's routes as the task sees them, answering /policy/<key> from
// a table (404 for keys not in it) and recording every request.
class FakeService {
 public:
  // Any path under the "/policy/" prefix goes to Policy(); "/diag" is recorded and always answers
  // 200 with a fixed report.
  FakeService()
      : server_({{"/policy/", [this](const utils::HttpRequest& req, utils::HttpResponse& res) { Policy(req, res); }},
                 {"/diag",
                  [this](const utils::HttpRequest& req, utils::HttpResponse& res) {
                    Record(req.path);
                    res.Write(200, "{\"report\":1}");
                  }}},
                utils::Logger()) {
    // Port 0 lets the system choose a free port, which is read back through port(); EXPECT_FALSE
    // holds when Bind reports no error.
    EXPECT_FALSE(server_.Bind("127.0.0.1", 0));
    thread_ = std::thread([this] { server_.Serve(); });
    // A Stop() that comes before Serve() has started would be lost; once one
    // request is answered the server is serving.
    EXPECT_TRUE(testing_support::HttpGet(server_.port(), "/ready"));
    // From here on, loopback requests made by the code under test reach this server.
    utils::SetLoopbackAddress("127.0.0.1", server_.port());
  }
  // Stop must come before join, so that Serve returns and the join can finish.
  ~FakeService() {
    server_.Stop();
    thread_.join();
  }

  // The recorded requests are cleared together with the answers, so requests() shows only what the
  // current case asked.
  void SetAnswers(std::map<std::string, std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
    requests_.clear();
  }
  // Returns a copy taken under the lock, because the server thread may still be appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Record(const std::string& path) {
    std::lock_guard lock(mu_);
    requests_.push_back(path);
  }
  // The key is the text after "/policy/"; "/policy/profile_ab_enabled" looks up
  // "profile_ab_enabled", and a key missing from the table gets 404 with an empty body. Record
  // releases mu_ before it is locked again here, which matters because std::mutex is not
  // recursive.
  void Policy(const utils::HttpRequest& req, utils::HttpResponse& res) {
    Record(req.path);
    std::lock_guard lock(mu_);
    auto it = answers_.find(req.path.substr(std::string("/policy/").size()));
    if (it == answers_.end()) return res.Write(404, "");
    res.Write(it->second.first, it->second.second);
  }

  halvard::HttpServer server_;
  std::thread thread_;
  // This mutex guards answers_ and requests_, which the server thread and the test thread both
  // touch; it is mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
};

class CollectorTaskTest : public testing::Test {
 protected:
  // The policy file goes under rez and the CSV under log, so both directories must exist before a
  // round writes to them.
  void SetUp() override {
    std::filesystem::create_directories(gw_.Sub("rez"));
    std::filesystem::create_directories(gw_.Sub("log"));
  }
  void TearDown() override { utils::SetLoopbackAddress("", 0); }

  // Keeps only the captured log lines that were logged at error level.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      if (line.find("level=error") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  testing_support::ProcessState process_;
  // gw_, sink_ and both paths are derived from process_, so process_ must stay declared before
  // them.
  const testing_support::TempDir& gw_ = process_.gw();
  std::shared_ptr<testing_support::CaptureSink> sink_ = process_.sink();
  std::string policy_path_ = gw_.Sub("rez/vexal_current_policy");
  std::string csv_path_ = gw_.Sub("log/vtp_collector.csv");
};

// Runs one case after another against one server. Only a VERIDANE mode asks for all five keys, in
// all_keys order, including keys the table lacks, which get 404. From the cases, a flag is 1 only
// for a 200 answer whose body is true, surrounding whitespace allowed. A quoted "true",
// "default:true", a 400 or 500 answer, or a 404 all give 0. Other modes give the mode and five
// empty flags. A lowercase mode, a file that is not JSON, or no file at all gives INVALID.
TEST_F(CollectorTaskTest, ColumnsValues) {
  FakeService service;
  const std::vector<std::string> all_keys = {"/policy/profile_ab_enabled", "/policy/profile_av_enabled",
                                             "/policy/profile_ips_enabled", "/policy/profile_te_enabled",
                                             "/policy/profile_tex_enabled"};
  struct Case {
    std::string name;
    std::optional<std::string> policy_file;  // nullopt: no file
    std::map<std::string, std::pair<int, std::string>> answers;
    // The mode column, then the five flags in header order.
    std::vector<std::string> row;
    bool asks;
  } cases[] = {
      {"veridane mixed answers",
       PolicyFile("VERIDANE"),
       {{"profile_ab_enabled", {200, "true"}},
        {"profile_av_enabled", {200, "false"}},
        {"profile_te_enabled", {200, "\"true\""}},
        {"profile_tex_enabled", {200, "default:true"}}},
       {"VERIDANE", "1", "0", "0", "0", "0"},
       true},
      {"veridane all on",
       PolicyFile("VERIDANE"),
       {{"profile_ab_enabled", {200, "true"}},
        {"profile_av_enabled", {200, " true\n"}},
        {"profile_ips_enabled", {200, "true"}},
        {"profile_te_enabled", {200, "true"}},
        {"profile_tex_enabled", {200, "true"}}},
       {"VERIDANE", "1", "1", "1", "1", "1"},
       true},
      {"veridane without a loaded policy",
       PolicyFile("VERIDANE"),
       {{"profile_ab_enabled", {400, "Bad request"}}, {"profile_av_enabled", {500, "true"}}},
       {"VERIDANE", "0", "0", "0", "0", "0"},
       true},
      {"traditional", PolicyFile("TRADITIONAL"), {}, {"TRADITIONAL", "", "", "", "", ""}, false},
      {"none", PolicyFile("NONE"), {}, {"NONE", "", "", "", "", ""}, false},
      {"unknown mode", PolicyFile("veridane"), {}, {"INVALID", "", "", "", "", ""}, false},
      {"not JSON", std::string("VERIDANE"), {}, {"INVALID", "", "", "", "", ""}, false},
      {"no file", std::nullopt, {}, {"INVALID", "", "", "", "", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first stops one case's policy file from leaking into the next, and gives
    // the "no file" case no file at all.
    std::filesystem::remove(policy_path_);
    if (c.policy_file) WriteFile(policy_path_, *c.policy_file);
    service.SetAnswers(c.answers);

    EXPECT_EQ(halvard::getColumnsValues(process_.paths()), c.row);
    EXPECT_EQ(service.requests(), c.asks ? all_keys : std::vector<std::string>{});
  }
}

// The callback runs before each round, and a round follows only when it returns true. Here the
// waits are 30s, 86400s and 86400s, so exactly two rounds run. The stale CSV is longer than the
// new one, so the expected contents also show that the file is truncated rather than overwritten
// in place.
TEST_F(CollectorTaskTest, RoundsReportAndRewriteTheCsv) {
  FakeService service;
  service.SetAnswers({{"profile_ab_enabled", {200, "true"}}, {"profile_te_enabled", {200, "true"}}});
  WriteFile(policy_path_, PolicyFile("VERIDANE"));
  WriteFile(csv_path_, "stale,content\nthat,is\nlonger,than,the,new,one,by,far\n");

  std::vector<std::chrono::seconds> waits;
  std::vector<std::string> csv_after_round;
  halvard::veridaneCollector(
      [&](std::chrono::seconds d) {
        // The first call comes before any round, so there is no CSV to read yet.
        if (!waits.empty()) csv_after_round.push_back(ReadFile(csv_path_));
        waits.push_back(d);
        // The second round must read the mode afresh.
        if (waits.size() == 2) WriteFile(policy_path_, PolicyFile("NONE"));
        return waits.size() < 3;
      },
      process_.paths());

  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{30s, 86400s, 86400s}));
  ASSERT_EQ(csv_after_round.size(), 2u);
  // Only ab and te answered true; av, ips and tex got 404 and count as 0.
  EXPECT_EQ(csv_after_round[0], std::string(kHeaderLine) + "VERIDANE,1,0,0,1,0\n");
  EXPECT_EQ(csv_after_round[1], std::string(kHeaderLine) + "NONE,,,,,\n");
  // //diag reaches /diag through the router's redirect, once a round.
  const auto requests = service.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/diag"), 2);
  // In the first round, the report goes out before any flag is asked for.
  EXPECT_EQ(requests.front(), "/diag");
  EXPECT_TRUE(Errors().empty());
}

// The callback returns false on its first call, so no round runs: nothing is requested and no CSV
// is created.
TEST_F(CollectorTaskTest, StoppedBeforeTheFirstRoundDoesNothing) {
  FakeService service;
  int calls = 0;
  halvard::veridaneCollector([&](std::chrono::seconds) { return ++calls > 1; }, process_.paths());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(csv_path_));
}

// Three calls mean two rounds. Each round's report fails, giving errors[0] and errors[1], and the
// second round's CSV write fails, giving errors[2]. A third call shows that failures do not end
// the loop.
TEST_F(CollectorTaskTest, FailedRoundsAreLoggedAndGoOn) {
  // Nothing answers: the report fails, the CSV is written all the same.
  utils::SetLoopbackAddress("127.0.0.1", testing_support::FreePort());
  WriteFile(policy_path_, PolicyFile("VERIDANE"));
  int calls = 0;
  halvard::veridaneCollector(
      [&](std::chrono::seconds) {
        // Second round: the log directory is gone, so the CSV cannot be created.
        if (++calls == 2) std::filesystem::remove_all(gw_.Sub("log"));
        return calls < 3;
      },
      process_.paths());
  EXPECT_EQ(calls, 3);

  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("caller=veridaneCollector Error=\"failed to send vtp report\" error="), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("failed to send vtp report"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("caller=veridaneCollector Error=\"failed to save csv report\" error=\"open " + csv_path_ +
                           ": no such file or directory\""),
            std::string::npos)
      << errors[2];
}

// With no server listening, every flag query fails, so the row keeps the mode and reports all five
// flags as 0.
TEST_F(CollectorTaskTest, CsvWrittenWithoutAService) {
  utils::SetLoopbackAddress("127.0.0.1", testing_support::FreePort());
  WriteFile(policy_path_, PolicyFile("VERIDANE"));
  int calls = 0;
  halvard::veridaneCollector([&](std::chrono::seconds) { return ++calls < 2; }, process_.paths());
  EXPECT_EQ(ReadFile(csv_path_), std::string(kHeaderLine) + "VERIDANE,0,0,0,0,0\n");
}

// Before Stop, SleepFor returns true (0s comes back at once). After Stop, even a day-long wait
// returns false at once, which is what lets the collector thread end during its first 30s wait so
// the join can finish.
TEST(CollectorStopTest, StopEndsWaitsAtOnce) {
  halvard::CollectorStop stop;
  EXPECT_TRUE(stop.SleepFor(0s));

  // The production form on its own thread, stopped during its first wait.
  std::thread task([&stop] { halvard::veridaneCollector(stop, utils::ProductPaths{}); });
  stop.Stop();
  task.join();
  EXPECT_FALSE(stop.SleepFor(86400s)) << "a stop holds for every later wait";
}

}  // namespace
