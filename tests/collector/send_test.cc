#include "collector/send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::FileLines;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WithoutTimestamp;
using Lines = std::vector<std::string>;

// Records every argv and what the report file held when the client ran;
// answers the configured output and error.
class FakeRunner : public utils::CommandRunner {
 public:
  explicit FakeRunner(std::string report_path) : report_path_(std::move(report_path)) {}

  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(argv);
    bodies_.push_back(std::filesystem::exists(report_path_) ? testing_support::ReadFile(report_path_) : "<none>");
    return {output, error};
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  Lines bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

  std::string output;
  utils::Error error;

 private:
  std::string report_path_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  Lines bodies_;
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUrl("https://diag.example/upload");
    std::filesystem::create_directories(gw_ + "/tmp");
    WriteSettings("proxy_str (\"proxy.local:3128\")\n");
  }
  void SetUrl(const std::string& url) {
    auto conf = std::make_unique<config::Configuration>();
    conf->ConfigFile.DravoDiagServiceUrl = url;
    config::SetConfiguration(std::move(conf));
  }
  void WriteSettings(const std::string& text) { testing_support::WriteFile(SettingsPath(), text); }
  std::string SettingsPath() const { return gw_ + "/state/local/REZ/local.gw_set"; }

  collector::ReportPaths Paths() const {
    return {zm_ + "/conf/ca-bundle.crt", gw_ + "/bin/curl_cli", gw_ + "/tmp/vtp_diag.json", SettingsPath()};
  }
  collector::ReportSender Sender(collector::ConvertFn convert = nullptr) {
    if (!convert) {
      convert = [this](const std::string& report) {
        ++conversions_;
        return utils::Result<std::string>{report, {}};
      };
    }
    return collector::ReportSender(Paths(), std::move(convert), bridge_, *runner_);
  }

  // Records of one caller, without time stamps.
  Lines Records(const std::string& caller) const {
    Lines out;
    for (const auto& line : sink_->Lines()) {
      if (line.find(" caller=" + caller + " ") != std::string::npos) out.push_back(WithoutTimestamp(line));
    }
    return out;
  }
  std::string AllRecords() const {
    std::string out;
    for (const auto& line : sink_->Lines()) out += line;
    return out;
  }
  bool ReportWritten() const { return std::filesystem::exists(Paths().diagReportPath); }

  testing_support::ProcessState process_;
  std::shared_ptr<testing_support::CaptureSink> sink_ = process_.sink();
  TempDir dir_;
  std::string gw_ = process_.gw().path().string();
  std::string zm_ = process_.zm().path().string();
  std::string events_ = dir_.Sub("events.log");
  ScopedEnv events_env_{"GW_EVENTS_LOG", events_};
  ScopedEnv errors_env_{"GW_EVENTS_ERROR_LOG", dir_.Sub("error.log")};
  ScopedEnv refuse_env_{"GW_EVENTS_REFUSE_SEND", std::nullopt};
  ScopedEnv list_env_{"GW_EVENTS_LIST_FAIL", std::nullopt};
  ScopedEnv approval_env_{"GW_EVENTS_APPROVAL", "1"};
  std::unique_ptr<FakeRunner> runner_ = std::make_unique<FakeRunner>(gw_ + "/tmp/vtp_diag.json");
  // Wired as start-up wires it: the configuration's collector switch.
  const utils::CollectorBridge bridge_{[] { return config::GetIsTpCollectorEnabled(); }};
  std::atomic<int> conversions_{0};
};

TEST_F(SendTest, TakesTheProxyFromTheFirstProxyStrLine) {
  struct Case {
    std::string settings;
    std::string want;
  };
  const std::string long_line(70 * 1024, 'x');
  const Case cases[] = {
      {"gw_name (\"a\")\n", ""},
      {"proxy_str (\"P:8080\")\n", "P:8080"},
      {"proxy_str (\"\"P:8080\"\")\n", "P:8080"},
      {"proxy_str (\"a\"b\")\n", "a\"b"},
      {"x\n:proxy_str (first)\nproxy_str (second)\n", "first"},
      {"proxy_str ()\nproxy_str (later)\n", ""},
      {"proxy_str (\"\")\n", ""},
      {"proxy_str (\"P\" (x))", "P\" (x"},
      {"proxy_str (\"P\"\r\n", ""},
      {"proxy_str\n", ""},
      {"proxy_str (\"P\")\r\n", "P"},
      {"proxy_str (\"P\")", "P"},
      {"PROXY_STR (\"P\")\n", ""},
      {long_line + "\nproxy_str (\"P\")\n", ""},
      {std::string(65535, 'y') + "\nproxy_str (\"P\")\n", "P"},
  };
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    auto [proxy, err] = collector::GetProxyFromFile(collector::ReportPathsIn(process_.paths()).gwSettingsPath);
    EXPECT_FALSE(err) << c.settings.substr(0, 80);
    EXPECT_EQ(proxy, c.want) << c.settings.substr(0, 80);
  }
}

TEST_F(SendTest, UploadsTheIndentedReportWithTheCommandLineOfTheClient) {
  struct Case {
    std::string settings;
    std::vector<std::string> want_tail;
    std::string want_line;
  };
  // The record shows the command line the design runs through bash: single
  // blanks, and two between "60" and the address when there is no proxy.
  const std::string line = gw_ + "/bin/curl_cli -X POST --cacert " + zm_ +
                           "/conf/ca-bundle.crt --header Content-type:application/json --upload-file " + gw_ +
                           "/tmp/vtp_diag.json --max-time 60 ";
  const Case cases[] = {
      {"proxy_str (\"proxy.local:3128\")\n",
       {"--proxy", "proxy.local:3128", "https://diag.example/upload"},
       line + "--proxy proxy.local:3128 https://diag.example/upload"},
      {"no proxy here\n", {"https://diag.example/upload"}, line + " https://diag.example/upload"},
      {"proxy_str ()\n", {"https://diag.example/upload"}, line + " https://diag.example/upload"},
  };
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    runner_ = std::make_unique<FakeRunner>(Paths().diagReportPath);
    sink_ = process_.Restart();
    SetUrl("https://diag.example/upload");
    Sender().SendReport(R"({"metaInfo":{"a":[1,{}]},"data":{"b":"<x>"}})");
    EXPECT_EQ(Records("ExecBashCmd"),
              Lines{"level=debug caller=ExecBashCmd msg=\"executing command: " + c.want_line + "\""});
    std::vector<std::string> want = {gw_ + "/bin/curl_cli",
                                     "-X",
                                     "POST",
                                     "--cacert",
                                     zm_ + "/conf/ca-bundle.crt",
                                     "--header",
                                     "Content-type:application/json",
                                     "--upload-file",
                                     gw_ + "/tmp/vtp_diag.json",
                                     "--max-time",
                                     "60"};
    want.insert(want.end(), c.want_tail.begin(), c.want_tail.end());
    ASSERT_EQ(runner_->calls().size(), 1u) << c.settings;
    EXPECT_EQ(runner_->calls()[0], want) << c.settings;
  }
  // The client sees the converted report re-indented, texts as written,
  // without a final newline; the file stays after the upload.
  EXPECT_EQ(runner_->bodies()[0],
            "{\n\t\"metaInfo\": {\n\t\t\"a\": [\n\t\t\t1,\n\t\t\t{}\n\t\t]\n\t},\n\t\"data\": {\n\t\t\"b\": "
            "\"<x>\"\n\t}\n}");
  struct stat st {};
  ASSERT_EQ(stat(Paths().diagReportPath.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SendTest, LogsTheClientsAnswerWithTheTime) {
  runner_->output = "ok";
  Sender().SendReport("{}");
  const Lines records = Records("SendReport");
  ASSERT_FALSE(records.empty());
  const std::regex want(
      R"(level=debug caller=SendReport event="response: ok\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9}")");
  EXPECT_TRUE(std::regex_match(records.back(), want)) << records.back();
}

TEST_F(SendTest, EachFailureLogsAndEndsTheUpload) {
  struct Case {
    std::string name;
    std::string approval = "1";
    utils::Result<std::string> converted = {"{}", {}};
    bool settings = true;
    std::string url = "https://diag.example/upload";
    bool tmp_dir = true;
    std::string output = "";
    utils::Error run_error = {};
    Lines want_errors = {};
    bool want_file = false;
    bool want_run = false;
  };
  const std::string settings_path = gw_ + "/state/local/REZ/local.gw_set";
  const std::string report_path = gw_ + "/tmp/vtp_diag.json";
  const Case cases[] = {
      {.name = "not approved",
       .approval = "0",
       .want_errors = {"level=error caller=SendReport msg=\"not allowed to send reports\""},
       .want_file = false,
       .want_run = false},
      {.name = "conversion fails",
       .converted = {"", utils::Error("boom")},
       .want_errors = {"level=error caller=SendReport error=\"failed to convert format: boom\""},
       .want_file = false,
       .want_run = false},
      {.name = "settings file missing",
       .settings = false,
       .want_errors = {"level=error caller=GetProxyFromFile error=\"failed to open:/local.gw_setopen " + settings_path +
                           ": no such file or directory\"",
                       "level=error caller=SendReport error=\"failed to get proxy open " + settings_path +
                           ": no such file or directory\""},
       .want_file = false,
       .want_run = false},
      {.name = "no address",
       .url = "",
       .want_errors = {"level=error caller=SendReport error=\"url is missing in configuration\""},
       .want_file = false,
       .want_run = false},
      {.name = "not JSON",
       .converted = {"{", {}},
       .want_errors = {"<prefix>level=error caller=SendReport error=\"failed write report to disk "},
       .want_file = false,
       .want_run = false},
      {.name = "no tmp directory",
       .tmp_dir = false,
       .want_errors = {"level=error caller=SendReport error=\"failed write report to disk open " + report_path +
                       ": no such file or directory\""},
       .want_file = false,
       .want_run = false},
      {.name = "client fails",
       .output = "curl: (28) timed out",
       .run_error = utils::Error("exit status 28"),
       .want_errors = {"level=error caller=SendReport error=\"ExecBashCmd failed. stderr: curl: (28) timed out\""},
       .want_file = true,
       .want_run = true},
      {.name = "client missing",
       .run_error = utils::Error("exec: \"" + gw_ + "/bin/curl_cli\": no such file or directory"),
       // What bash's status 127 gives: its message as the client's output.
       .want_errors = {"level=error caller=SendReport error=\"ExecBashCmd failed. stderr: bash: line 1: " + gw_ +
                       "/bin/curl_cli: No such file or directory\\n\""},
       .want_file = true,
       .want_run = true},
      {.name = "client does not start",
       .run_error = utils::Error("the service is stopping"),
       // The record carries the client's (empty) output; the start error follows on its own.
       .want_errors = {"level=error caller=SendReport error=\"ExecBashCmd failed. stderr: \"",
                       "level=error caller=SendReport error=\"upload client: the service is stopping\""},
       .want_file = true,
       .want_run = true},
  };
  for (const Case& c : cases) {
    sink_ = std::make_shared<testing_support::CaptureSink>();
    config::SetLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
    std::filesystem::remove_all(gw_);
    if (c.settings) WriteSettings("proxy_str (\"p:1\")\n");
    if (c.tmp_dir) std::filesystem::create_directories(gw_ + "/tmp");
    SetUrl(c.url);
    ScopedEnv approval("GW_EVENTS_APPROVAL", c.approval);
    runner_ = std::make_unique<FakeRunner>(report_path);
    runner_->output = c.output;
    runner_->error = c.run_error;
    int conversions = 0;
    Sender([&](const std::string&) {
      ++conversions;
      return c.converted;
    }).SendReport("{}");

    Lines errors;
    for (const auto& caller : {"GetProxyFromFile", "SendReport"}) {
      for (const auto& r : Records(caller)) {
        if (r.starts_with("level=error")) errors.push_back(r);
      }
    }
    std::sort(errors.begin(), errors.end());
    ASSERT_EQ(errors.size(), c.want_errors.size()) << c.name << ": " << AllRecords();
    for (size_t i = 0; i < errors.size(); ++i) {
      const std::string& want = c.want_errors[i];
      if (want.starts_with("<prefix>")) {
        EXPECT_TRUE(errors[i].starts_with(want.substr(8))) << c.name << ": " << errors[i];
      } else {
        EXPECT_EQ(errors[i], want) << c.name;
      }
    }
    EXPECT_EQ(conversions, c.approval == "1" ? 1 : 0) << c.name;
    EXPECT_EQ(ReportWritten(), c.want_file) << c.name;
    EXPECT_EQ(runner_->calls().size(), c.want_run ? 1u : 0u) << c.name;
  }
}

TEST_F(SendTest, ARefusedUploadIsReportedAsAnEvent) {
  config::SetIsTpCollectorEnabled(true);
  ScopedEnv approval("GW_EVENTS_APPROVAL", "0");
  Sender().SendReport("{}");
  EXPECT_EQ(FileLines(events_), (Lines{"event type=5 3030=1 2009=HALVARD: not allowed to send reports", "mainloop"}));
  EXPECT_EQ(conversions_, 0);
  EXPECT_FALSE(ReportWritten());
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(SendTest, NeverLogsProxyCredentials) {
  const std::string proxies[] = {"user:s3cret@proxy.local:3128", "http://user:s3cret@proxy.local:3128"};
  for (const auto& proxy : proxies) {
    WriteSettings("proxy_str (\"" + proxy + "\")\n");
    SetUrl("https://svc:s3cret@diag.example/upload");
    runner_ = std::make_unique<FakeRunner>(Paths().diagReportPath);
    runner_->output = "proxy " + proxy + " said no";
    runner_->error = utils::Error("exit status 5");
    Sender().SendReport("{}");
    ASSERT_EQ(runner_->calls().size(), 1u);
    EXPECT_EQ(runner_->calls()[0][12], proxy) << "the client still gets the credentials";
    const std::string shown = proxy.starts_with("http") ? "http://proxy.local:3128" : "proxy.local:3128";
    EXPECT_NE(AllRecords().find("--max-time 60 --proxy " + shown + " https://diag.example/upload\""), std::string::npos)
        << AllRecords();
    EXPECT_NE(AllRecords().find("proxy in use:"), std::string::npos);
    EXPECT_EQ(AllRecords().find("s3cret"), std::string::npos) << AllRecords();
  }
}

TEST_F(SendTest, UploadsOnPolicyChangeOnlyWhenTheReportChanged) {
  struct Case {
    std::string previous;
    std::string next;
    bool want_upload;
  };
  const Case cases[] = {
      {"", R"({"a":1})", true},
      {R"({"a":1})", R"({"a":2})", true},
      {R"({"a":1})", R"({"a":1})", false},
      {R"({"a":1})", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    sink_ = std::make_shared<testing_support::CaptureSink>();
    config::SetLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
    runner_ = std::make_unique<FakeRunner>(Paths().diagReportPath);
    Sender().SendReportByPolicyChange(c.previous, c.next);
    const std::string want =
        c.want_upload ? "policy was changed, sending report" : "policy was not changed, no report should be send";
    EXPECT_EQ(Records("SendReportByPolicyChange"),
              Lines{"level=debug caller=SendReportByPolicyChange event=\"" + want + "\""})
        << c.previous << " -> " << c.next;
    EXPECT_EQ(runner_->calls().size(), c.want_upload ? 1u : 0u) << c.previous << " -> " << c.next;
  }
}

// A client that holds the first upload until released, as a slow transfer
// would; what the report file holds is checked at its start and end.
class GatedRunner : public utils::CommandRunner {
 public:
  explicit GatedRunner(std::string report_path) : report_path_(std::move(report_path)) {}
  utils::Result<std::string> Run(const std::vector<std::string>&) override {
    const std::string at_start = testing_support::ReadFile(report_path_);
    std::unique_lock<std::mutex> lock(mu_);
    const int index = started_++;
    cv_.notify_all();
    if (index == 0) cv_.wait(lock, [&] { return released_; });
    const std::string at_end = testing_support::ReadFile(report_path_);
    seen_.push_back(at_start + "|" + at_end);
    return {"", {}};
  }
  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Lines seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::string report_path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
  Lines seen_;
};

// Whether thread tid of this process sleeps in a futex wait (a lock or a
// condition variable), as the kernel's wait channel for it says (the
// function's name varies with the kernel: futex_wait_queue, futex_do_wait).
bool WaitsOnAFutex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string channel;
  return in >> channel && channel.starts_with("futex");
}

TEST_F(SendTest, AnUploadNeverSeesTheReportFileRewrittenByAnother) {
  GatedRunner gated(Paths().diagReportPath);
  std::atomic<bool> second_converted{false};
  auto identity = [](const std::string& r) { return utils::Result<std::string>{r, {}}; };
  collector::ReportSender first(Paths(), identity, bridge_, gated);
  collector::ReportSender second(
      Paths(),
      [&](const std::string& r) {
        second_converted = true;
        return utils::Result<std::string>{r, {}};
      },
      bridge_, gated);
  std::thread a([&] { first.SendReport("1"); });
  ASSERT_TRUE(WaitFor([&] { return gated.started() == 1; }));
  std::atomic<pid_t> b_tid{0};
  std::thread b([&] {
    b_tid = gettid();
    second.SendReport("2");
  });
  EXPECT_TRUE(WaitFor([&] { return second_converted.load(); }));
  // The second upload has converted its report and now waits for the lock
  // the first one holds; without the lock it would have rewritten the file
  // instead, and gone on to its own client.
  EXPECT_TRUE(WaitFor([&] { return WaitsOnAFutex(b_tid); }));
  EXPECT_EQ(testing_support::ReadFile(Paths().diagReportPath), "1");
  EXPECT_EQ(gated.started(), 1);
  gated.Release();
  a.join();
  b.join();
  EXPECT_EQ(gated.seen(), (Lines{"1|1", "2|2"}));
}

// The stand-in client: records its arguments and the body it was handed,
// answers with the configured status, and never leaves the machine.
TEST_F(SendTest, TheClientStandInRecordsTheUpload) {
  const std::string log = dir_.Sub("curl.log");
  const std::string body = dir_.Sub("body");
  std::filesystem::create_directories(gw_ + "/bin");
  std::filesystem::copy_file(std::string(HALVARD_PLATFORM_DIR) + "/bin/curl_cli", gw_ + "/bin/curl_cli");
  ScopedEnv log_env("CURL_CLI_LOG", log);
  ScopedEnv body_env("CURL_CLI_BODY", body);
  ScopedEnv out_env("CURL_CLI_OUTPUT", "{\"status\":\"ok\"}");
  ScopedEnv exit_env("CURL_CLI_EXIT", std::nullopt);
  // The service's own wiring: paths under the product tree, the real
  // conversion and the system runner.
  collector::SendReport(process_.paths(), bridge_, "{\n\t\"data\": {\n\t\t\"profileName\": \"a b\"\n\t}\n}");
  EXPECT_EQ(FileLines(log),
            Lines{gw_ + "/bin/curl_cli -X POST --cacert " + zm_ +
                  "/conf/ca-bundle.crt --header Content-type:application/json --upload-file " + gw_ +
                  "/tmp/vtp_diag.json --max-time 60 --proxy proxy.local:3128 " + "https://diag.example/upload"});
  const std::string uploaded = testing_support::ReadFile(body);
  EXPECT_TRUE(uploaded.starts_with("{\n\t\"data\": {\n")) << uploaded;
  EXPECT_NE(uploaded.find("\n\t\t\"profileName\": \"a b\""), std::string::npos) << uploaded;
  EXPECT_NE(uploaded.find("\n\t\t\t\"profileOverridesUse\": false\n"), std::string::npos) << uploaded;
  EXPECT_FALSE(uploaded.ends_with("\n")) << uploaded;
  EXPECT_NE(AllRecords().find("response: {\\\"status\\\":\\\"ok\\\"}"), std::string::npos) << AllRecords();

  ScopedEnv fail_env("CURL_CLI_EXIT", "7");
  ScopedEnv fail_out("CURL_CLI_OUTPUT", "curl: (7) refused");
  collector::SendReportByPolicyChange(process_.paths(), bridge_, "", "{\"data\":{}}");
  EXPECT_NE(AllRecords().find("error=\"ExecBashCmd failed. stderr: curl: (7) refused\""), std::string::npos)
      << AllRecords();
}

// Clients that misbehave, run as scripts through the service's real runner
// with a short upload deadline.
TEST_F(SendTest, AMisbehavingClientEndsAtTheDeadlineAndFreesTheReportFile) {
  struct Case {
    std::string name;
    std::string script;
    std::string want_record;  // a fragment of one error record
    std::size_t max_record;   // bound on every record's size
    // Short where the client must be stopped; the service's own where the
    // client ends by itself. The upload ends soon after it either way.
    std::chrono::milliseconds deadline = std::chrono::milliseconds(300);
  } cases[] = {
      {"hung", "echo $$ > \"$0.pid\"; exec sleep 300\n",
       "upload client: " + gw_ + "/bin/curl_cli: did not end within 300ms, its process group was killed", 1024},
      {"leaves a helper holding its output", "(sleep 300; echo late) &\necho '{}'\n", "did not end within 300ms", 1024},
      {"huge output", "yes xxxxxxxxxxxxxxx | head -c 67108864\nexit 1\n", "ExecBashCmd failed. stderr: xxx",
       2 * utils::kProgramOutputCap + 1024, utils::kUploadDeadline},
  };
  for (const Case& c : cases) {
    sink_ = std::make_shared<testing_support::CaptureSink>();
    config::SetLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
    testing_support::WriteFile(Paths().curlCliPath, "#!/bin/sh\n" + c.script);
    std::filesystem::permissions(Paths().curlCliPath, std::filesystem::perms::owner_all);
    auto identity = [](const std::string& r) { return utils::Result<std::string>{r, {}}; };
    collector::ReportSender sender(Paths(), identity, bridge_, utils::SystemRunner(), c.deadline);
    const std::size_t children_before = testing_support::RunningChildren();
    const auto start = std::chrono::steady_clock::now();
    sender.SendReport("{}");
    // The upload does not wait on past the deadline for the client or the
    // helpers it left.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.deadline + std::chrono::seconds(10)) << c.name;
    EXPECT_NE(AllRecords().find(c.want_record), std::string::npos) << c.name << ": " << AllRecords().substr(0, 2000);
    for (const auto& line : sink_->Lines()) EXPECT_LE(line.size(), c.max_record) << c.name;
    EXPECT_EQ(testing_support::RunningChildren(), children_before) << c.name;
  }
  // The report file lock was given back each time: another upload goes through.
  testing_support::WriteFile(Paths().curlCliPath, "#!/bin/sh\necho ok\n");
  collector::ReportSender sender(
      Paths(),
      [](const std::string& r) {
        return utils::Result<std::string>{r, {}};
      },
      bridge_, utils::SystemRunner());
  sender.SendReport("{}");
  EXPECT_NE(AllRecords().find("response: ok"), std::string::npos) << AllRecords();
}

}  // namespace
