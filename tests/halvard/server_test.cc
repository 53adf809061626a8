// The listener over real loopback connections: routing answers, headers,
// keep-alive, failures in handlers, reloads under load and requests that
// call back into the service.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "halvard/current_policy.h"
#include "halvard/handlers.h"
#include "halvard/http_server.h"
#include "tests/halvard/fakes.h"
#include "tests/support/test_support.h"

namespace {

using halvard_test::Entry;
using halvard_test::FakeProfiles;
using halvard_test::MakeManager;

// A server on a free loopback port, serving on its own thread until destroyed.
class RunningServer {
 public:
  explicit RunningServer(std::vector<std::pair<std::string, halvard::HttpServer::Handler>> routes)
      : server_(std::move(routes), utils::BaseLogger()) {
    EXPECT_FALSE(server_.Bind("127.0.0.1", 0));
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~RunningServer() {
    server_.Stop();
    thread_.join();
  }
  int port() const { return server_.port(); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(30, 0);
    return c;
  }

 private:
  halvard::HttpServer server_;
  std::thread thread_;
};

TEST(HttpServer, AnswersHeadersAndFailures) {
  RunningServer srv({
      {"/policy/", [](const utils::HttpRequest& req, utils::HttpResponse& res) { res.Write(200, req.path + "|" + req.Param("p")); }},
      {"/empty", [](const utils::HttpRequest&, utils::HttpResponse& res) { res.Write(204, ""); }},
      {"/throw", [](const utils::HttpRequest&, utils::HttpResponse&) { throw std::runtime_error("boom"); }},
  });
  auto c = srv.Client();
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/policy/a%20b?p=1", 200, "/policy/a b|1", ""},
      {"POST", "/policy/x", 200, "/policy/x|", ""},
      {"DELETE", "/policy/x", 200, "/policy/x|", ""},
      {"GET", "/policy?p=2", 301, "", "/policy/?p=2"},
      {"GET", "//policy/x", 301, "", "/policy/x"},
      {"GET", "/nothing", 404, "404 page not found", ""},
      {"GET", "/empty", 204, "", ""},
      {"GET", "/throw", 500, "Internal server error", ""},
  };
  for (const auto& c_ : cases) {
    httplib::Request req;
    req.method = c_.method;
    req.path = c_.target;
    req.headers.emplace("Accept-Encoding", "gzip, deflate, br");
    auto res = c.send(req);
    ASSERT_TRUE(res) << c_.target;
    EXPECT_EQ(res->status, c_.status) << c_.target;
    EXPECT_EQ(res->body, c_.body) << c_.target;
    EXPECT_EQ(res->get_header_value("Location"), c_.location) << c_.target;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << c_.target;
    EXPECT_EQ(res->get_header_value("Content-Type"), c_.body.empty() ? "" : "text/plain; charset=utf-8")
        << c_.target;
  }
}

TEST(HttpServer, StopBeforeServeIsNotLost) {
  halvard::HttpServer server({}, utils::BaseLogger());
  ASSERT_FALSE(server.Bind("127.0.0.1", 0));
  server.Stop();
  std::atomic<bool> returned{false};
  std::thread serving([&] {
    server.Serve();
    returned = true;
  });
  EXPECT_TRUE(testing_support::WaitFor([&] { return returned.load(); }));
  if (!returned) server.Stop();  // let the thread end so the test can report
  serving.join();
}

TEST(HttpServer, KeepsAConnectionForManyRequests) {
  RunningServer srv({{"/mode", [](const utils::HttpRequest&, utils::HttpResponse& res) { res.Write(200, "NONE"); }}});
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(srv.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /mode HTTP/1.1\r\nHost: x\r\n\r\n";
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nNONE") == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.find("\r\n\r\nNONE") == std::string::npos) break;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
    ++answered;
  }
  close(fd);
  EXPECT_EQ(answered, 20);
}

// Each generation's policy holds the generation twice, so a torn read would show.
std::unique_ptr<policy::Manager> Generation(int n) {
  auto profiles = std::make_unique<FakeProfiles>();
  profiles->json = R"({"v":")" + std::to_string(n) + "-" + std::to_string(n) + R"("})";
  return MakeManager(std::move(profiles));
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    halvard::SetCurrentMode(policy::kModeVeridane);
  }
  void TearDown() override { config::ResetForTest(); }

  halvard::HandlerDeps Deps() {
    halvard::HandlerDeps deps;
    deps.transform = [](const std::string&, const utils::Logger&, const std::string&, const std::string& d) { return d; };
    deps.load_policy = [this](policy::Mode, const std::string&, const std::string&) {
      return utils::Result<std::unique_ptr<policy::Manager>>{Generation(++generation_), {}};
    };
    deps.send_event = [](bool, const std::string&) {};
    deps.convert_report = [](const std::string& r) { return utils::Result<std::string>{r, {}}; };
    deps.send_report = [](const std::string&) {};
    deps.send_report_by_policy_change = [](const std::string&, const std::string&) {};
    deps.current_policy_path = tmp_.Sub("vexal_current_policy");
    return deps;
  }

  testing_support::TempDir tmp_;
  std::atomic<int> generation_{0};
};

TEST_F(ServiceTest, QueriesDuringBackToBackReloadsAreNeverTorn) {
  halvard::Handlers handlers(utils::BaseLogger(), Generation(0), Deps());
  RunningServer srv(handlers.Routes());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      auto c = srv.Client();
      // "<n>-<n>": both halves from the same generation.
      auto whole = [](const std::string& body) {
        const size_t dash = body.find('-');
        return dash != std::string::npos && dash > 0 && body.substr(0, dash) == body.substr(dash + 1);
      };
      while (!stop) {
        auto res = c.Get("/policy/v");
        if (res && res->status == 200 && whole(res->body)) {
          ++good;
        } else {
          ++bad;
        }
      }
    });
  }
  auto reloader = srv.Client();
  for (int i = 0; i < 50; ++i) {
    auto res = reloader.Get("/reload?mode=VERIDANE&state_dir=/s/state/local");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  testing_support::WaitFor([&] { return good > 200; });
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(good.load(), 0);
  EXPECT_EQ(srv.Client().Get("/policy/v")->body, "50-50");
}

TEST_F(ServiceTest, TransformsThatCallTheServiceDoNotDeadlock) {
  auto profiles = std::make_unique<FakeProfiles>();
  profiles->json = R"({"outer":{"a":1},"inner":"42"})";
  profiles->map = policy::URLResolverMap{{"outer", Entry("outer", "d", "CallBack")}};
  // Set once the server is bound; read on connection threads, which the
  // sanitizer cannot see ordered after the write through the socket.
  std::atomic<int> port{0};
  auto deps = Deps();
  // Like the file-type transforms: ask the service's own /policy/ route while
  // the outer request waits.
  deps.transform = [&port](const std::string&, const utils::Logger&, const std::string&, const std::string&) {
    httplib::Client c("127.0.0.1", port.load());
    auto res = c.Get("/policy/inner");
    return res ? "inner=" + res->body : std::string("failed");
  };
  halvard::Handlers handlers(utils::BaseLogger(), MakeManager(std::move(profiles)), deps);
  RunningServer srv(handlers.Routes());
  port = srv.port();

  constexpr int kOuter = 32;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kOuter; ++i) {
    clients.emplace_back([&] {
      auto c = srv.Client();
      auto res = c.Get("/policy/outer");
      if (res && res->status == 200 && res->body == "inner=42") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kOuter);
}

}  // namespace
