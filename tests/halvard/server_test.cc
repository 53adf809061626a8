// The listener over real loopback connections: routing answers, headers,
// keep-alive, failures in handlers, reloads under load and requests that
// call back into the service.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "halvard/current_policy.h"
#include "halvard/handlers.h"
#include "halvard/http_server.h"
#include "halvard/request.h"
#include "tests/halvard/fakes.h"
#include "tests/halvard/running_server.h"
#include "tests/support/test_support.h"
#include "utils/loopback_client.h"
#include "utils/no_blocking.h"
#include "utils/thread.h"

namespace {

using halvard_test::Entry;
using halvard_test::FakeProfiles;
using halvard_test::MakeManager;

using halvard_test::Gate;
using halvard_test::RunningServer;

TEST(HttpServer, AnswersHeadersAndFailures) {
  RunningServer srv({
      {"/policy/", [](const utils::HttpRequest& req,
                      utils::HttpResponse& res) { res.Write(200, req.path + "|" + req.Param("p")); }},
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
    auto res = c->Request(c_.method, c_.target, "Accept-Encoding: gzip, deflate, br\r\n");
    ASSERT_TRUE(res) << c_.target;
    EXPECT_EQ(res->status, c_.status) << c_.target;
    EXPECT_EQ(res->body, c_.body) << c_.target;
    EXPECT_EQ(res->Header("location"), c_.location) << c_.target;
    EXPECT_FALSE(res->Has("content-encoding")) << c_.target;
    EXPECT_EQ(res->Header("content-type"), c_.body.empty() ? "" : "text/plain; charset=utf-8") << c_.target;
  }
}

// Idle connections cost little whatever they sent before: a request with
// almost the whole head's limit in its headers does not leave its
// connection holding a buffer of that size.
TEST(HttpServer, AnIdleConnectionKeepsNoLargeBufferFromAnEarlierRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not count the heap in use";
#else
  // Blocks this large are mapped, and so counted, in every arena: a fixed
  // threshold stops the allocator from raising its own.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  RunningServer srv({{"/a", [](const utils::HttpRequest&, utils::HttpResponse& res) { res.Write(200, "a"); }}});
  constexpr int kConnections = 20;
  const std::string large_head = "GET /a HTTP/1.1\r\nHost: x\r\n" + [] {
    std::string fields;
    for (int i = 0; fields.size() < halvard::kHeaderLimitBytes - 64 * 1024; ++i) {
      fields += "X-" + std::to_string(i) + ": " + std::string(30 * 1024, 'h') + "\r\n";
    }
    return fields;
  }() + "\r\n";
  const size_t mapped_before = mallinfo2().hblkhd;
  std::vector<std::unique_ptr<testing_support::HttpConnection>> idle;
  for (int i = 0; i < kConnections; ++i) {
    idle.push_back(srv.Client());
    ASSERT_TRUE(idle.back()->Send(large_head));
    auto res = idle.back()->Read();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  const size_t mapped_after = mallinfo2().hblkhd;
  // Without the shrink each connection keeps about the whole head, 20 MiB.
  EXPECT_LT(mapped_after - std::min(mapped_after, mapped_before), kConnections * size_t{128 * 1024});
  // The connections still serve.
  for (auto& c : idle) {
    auto res = c->Request("GET", "/a");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "a");
  }
#endif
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
    testing_support::ResetConfiguration();
    halvard::SetCurrentMode(policy::kModeVeridane);
  }
  void TearDown() override { testing_support::ResetConfiguration(); }

  halvard::HandlerDeps Deps() {
    halvard::HandlerDeps deps;
    deps.transform = [](const std::string&, const utils::Logger&, const std::string&, const std::string& d) {
      return d;
    };
    deps.load_policy = [this](policy::Mode, const std::string&, const std::string&, const policy::VersionInputs&) {
      return utils::Result<policy::LoadOutcome>{{Generation(++generation_), {}}, {}};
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
        auto res = c->Get("/policy/v");
        if (res && res->status == 200 && whole(res->body)) {
          ++good;
        } else {
          ++bad;
        }
      }
    });
  }
  auto reloader = srv.Client();
  int reloaded = 0;
  for (int i = 0; i < 50; ++i) {
    auto res = reloader->Get("/reload?mode=VERIDANE&state_dir=/s/state/local");
    if (res && res->status == 200) ++reloaded;
  }
  testing_support::WaitFor([&] { return good > 200; });
  stop = true;
  // Joined before any assertion, which would otherwise leave them running.
  for (auto& t : clients) t.join();
  EXPECT_EQ(reloaded, 50);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(good.load(), 0);
  auto last = srv.Client()->Get("/policy/v");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "50-50");
}

TEST_F(ServiceTest, ABurstOnATransformThatCallsTheServiceAllCompletes) {
  auto profiles = std::make_unique<FakeProfiles>();
  profiles->json = R"({"outer":{"a":1},"inner":{"b":42}})";
  profiles->map =
      policy::URLResolverMap{{"outer", Entry("outer", "d", "CallBack")}, {"inner", Entry("inner", "d", "Leaf")}};
  auto deps = Deps();
  // Like the file-type transforms: ask the service's own /policy/ route
  // through the loopback client while the outer request waits; the inner
  // key's transform blocks too, like the one that reads the file-type list.
  deps.transform = [](const std::string& name, const utils::Logger&, const std::string&, const std::string&) {
    if (name == "Leaf") return std::string("42");
    auto [value, err] = utils::GetVexalItem("policy", "inner");
    return value ? "inner=" + *value : "failed: " + err.message();
  };
  deps.transform_effect = [](const std::string& name) {
    return name == "Leaf" ? transform::Effect::kMayBlock : transform::Effect::kCallsService;
  };
  halvard::Handlers handlers(utils::BaseLogger(), MakeManager(std::move(profiles)), deps);
  halvard::HttpServer::Options options;
  // Far fewer threads than clients: the requests waiting on inner requests
  // must never hold the threads that answer those.
  options.max_workers = 2;
  options.max_callers = 2;
  RunningServer srv(handlers.Routes(), options);
  utils::SetLoopbackAddress("127.0.0.1", srv.port());

  constexpr int kOuter = 256;
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  {
    std::vector<utils::Thread> clients;
    for (int i = 0; i < kOuter; ++i) {
      clients.emplace_back(utils::kSmallStackBytes, [&] {
        auto res = srv.Client()->Get("/policy/outer");
        if (res && res->status == 200 && res->body == "inner=42") {
          ++answered;
        } else {
          std::lock_guard lock(mu);
          wrong.push_back(res ? std::to_string(res->status) + " " + res->body : "no answer");
        }
      });
    }
  }  // every client joined here
  utils::SetLoopbackAddress("", 0);
  EXPECT_EQ(answered.load(), kOuter);
  if (!wrong.empty()) ADD_FAILURE() << wrong.size() << " wrong, first: " << wrong.front();
}

// Routes for the framing cases: /a answers "a", /b counts its calls.
struct FramingRoutes {
  std::atomic<int> b_calls{0};
  std::vector<halvard::Route> Routes() {
    return {{"/a", [](const utils::HttpRequest&, utils::HttpResponse& res) { res.Write(200, "a"); }},
            {"/b", [this](const utils::HttpRequest&, utils::HttpResponse& res) {
               ++b_calls;
               res.Write(200, "b");
             }}};
  }
};

TEST(HttpServer, FramesRequestsOnOneConnection) {
  const std::string get_a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get_b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string big(100 * 1024, 'x');
  struct Answer {
    int status;
    std::string body;
  };
  struct Case {
    std::string name;
    std::string bytes;  // sent in one write
    std::vector<Answer> answers;
    bool closed;  // the server closes the connection after the answers
    int b_calls;
  } cases[] = {
      {"pipelined in order", get_b + get_a + get_b, {{200, "b"}, {200, "a"}, {200, "b"}}, false, 2},
      {"a body that looks like a request",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(get_b.size()) + "\r\n\r\n" + get_b + get_a,
       {{200, "a"}, {200, "a"}},
       false,
       0},
      {"a large body",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big + get_a,
       {{200, "a"}, {200, "a"}},
       false,
       0},
      {"a chunked body",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("13\r\nGET /b HTTP/1.1\r\n\r\n\r\n") + "0\r\n\r\n" + get_a,
       {{200, "a"}, {200, "a"}},
       false,
       0},
      {"any method", "BREW /a HTTP/1.1\r\nHost: x\r\n\r\n", {{200, "a"}}, false, 0},
      {"Connection: close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get_b, {{200, "a"}}, true, 0},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", {{200, "a"}}, true, 0},
      {"a header past the limit",
       "GET /b HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'h') + "\r\n\r\n",
       {{431, "431 Request Header Fields Too Large"}},
       true,
       0},
      // One field past what a field can hold, well within the head's limit.
      {"a field of 64 KiB",
       "GET /b HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'h') + "\r\n\r\n" + get_b,
       {{431, "431 Request Header Fields Too Large"}},
       true,
       0},
      {"a target past the limit",
       "GET /b?" + std::string((1 << 20) + 10, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {{431, "431 Request Header Fields Too Large"}},
       true,
       0},
      {"not HTTP", "HELLO\r\n\r\n", {{400, "400 Bad Request"}}, true, 0},
      // A body framed by anything but chunked alone has no known end.
      {"a transfer coding other than chunked",
       "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + get_b,
       {{400, "400 Bad Request"}},
       true,
       0},
      {"chunked, then another coding",
       "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + get_b,
       {{400, "400 Bad Request"}},
       true,
       0},
      {"another coding, then chunked",
       "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + get_b,
       {{400, "400 Bad Request"}},
       true,
       0},
      {"chunked twice",
       "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {{400, "400 Bad Request"}},
       true,
       0},
      {"chunked in other case",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get_a,
       {{200, "a"}, {200, "a"}},
       false,
       0},
      // An absolute-form target is served by its path.
      {"an absolute-form target",
       "GET http://127.0.0.1:8088/b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       {{200, "b"}},
       false,
       1},
      {"an absolute-form target without a path",
       "GET http://127.0.0.1:8088 HTTP/1.1\r\nHost: x\r\n\r\n",
       {{404, "404 page not found"}},
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramingRoutes routes;
    RunningServer srv(routes.Routes());
    testing_support::HttpConnection conn(srv.port(), std::chrono::seconds(10));
    ASSERT_TRUE(conn.Send(c.bytes));
    for (const auto& want : c.answers) {
      auto got = conn.Read();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, want.status);
      EXPECT_EQ(got->body, want.body);
    }
    if (c.closed) {
      EXPECT_TRUE(conn.ClosedByPeer());
    } else {
      // Nothing more was answered, and the connection still serves.
      auto next = conn.Get("/a");
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "a");
    }
    EXPECT_EQ(routes.b_calls.load(), c.b_calls);
  }
}

TEST(HttpServer, AClientWaitingToSendItsBodyIsToldToGoOn) {
  const std::string expecting = "POST /b HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  FramingRoutes routes;
  RunningServer srv(routes.Routes());
  testing_support::HttpConnection conn(srv.port(), std::chrono::seconds(10));
  ASSERT_TRUE(conn.Send(expecting));
  auto interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  EXPECT_EQ(routes.b_calls.load(), 0);
  ASSERT_TRUE(conn.Send("hello"));
  auto answer = conn.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "b");

  // Nothing to wait for (no body, or HTTP/1.0): the answer comes alone.
  for (const std::string& request :
       {std::string("GET /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"),
        std::string(
            "POST /a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nhi")}) {
    ASSERT_TRUE(conn.Send(request));
    auto alone = conn.Read();
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->status, 200) << request;
    EXPECT_EQ(alone->body, "a") << request;
  }
}

TEST(HttpServer, HeadAnswersAGetsHeadersWithoutBody) {
  FramingRoutes routes;
  RunningServer srv(routes.Routes());
  testing_support::HttpConnection conn(srv.port());
  auto head = conn.Request("HEAD", "/a");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-length"), "1");
  EXPECT_EQ(head->body, "");
  auto get = conn.Get("/a");  // the connection is still in step
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "a");
}

TEST(HttpServer, RedirectsLeadToTheSamePath) {
  RunningServer srv({{"/policy/", [](const utils::HttpRequest& req, utils::HttpResponse& res) {
                        res.Write(200, req.path + "|" + req.Param("q"));
                      }}});
  struct Case {
    std::string target, location, followed;
  } cases[] = {
      {"/policy/a%3Fb/./k", "/policy/a%3Fb/k", "/policy/a?b/k|"},
      {"/policy/a%0D%0AX:%20y/../k", "/policy/k", "/policy/k|"},
      {"/policy//a%0D%0AX:%20y", "/policy/a%0D%0AX:%20y", "/policy/a\r\nX: y|"},
      {"/policy/./a%23b?q=1", "/policy/a%23b?q=1", "/policy/a#b|1"},
      {"/policy/./%C3%A9+$&,;=@:~", "/policy/%C3%A9+$&,;=@:~", "/policy/\xC3\xA9+$&,;=@:~|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto moved = testing_support::HttpGet(srv.port(), c.target);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->Header("location"), c.location);
    auto followed = testing_support::HttpGet(srv.port(), moved->Header("location"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, c.followed);
  }
}

TEST(HttpServer, NoWorkerThreadAnswersAnErrorAndServesOn) {
  auto sink = std::make_shared<testing_support::CaptureSink>();
  halvard::HttpServer::Options options;
  // A stack no machine can give: every worker thread fails to start.
  options.worker_stack_bytes = testing_support::kImpossibleStackBytes;
  auto answer = [](const utils::HttpRequest& req, utils::HttpResponse& res) { res.Write(200, req.path); };
  RunningServer srv({{"/slow", answer, halvard::Work::kBlocking}, {"/quick", answer, halvard::Work::kQuick}}, options,
                    utils::Logger(sink, utils::LogLevel::kError));
  testing_support::HttpConnection conn(srv.port());
  for (int round = 0; round < 2; ++round) {
    auto slow = conn.Get("/slow");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 500);
    EXPECT_EQ(slow->body, "Internal server error");
    auto quick = conn.Get("/quick");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status, 200);
    EXPECT_EQ(quick->body, "/quick");
  }
  const auto lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("cannot start a worker thread"), std::string::npos) << lines.front();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("no worker thread for /slow") != std::string::npos;
  }));
}

// Quick and cached work runs on the I/O thread, where it may not block;
// cached work that would have to gives up and runs again on a worker, and
// its request is answered from there, once.
TEST(HttpServer, CachedWorkThatWouldBlockRunsAgainOnAWorker) {
  std::atomic<bool> stale{false};
  std::atomic<int> runs{0};
  auto where = [](utils::HttpResponse& res) { res.Write(200, utils::MayBlock() ? "worker" : "io"); };
  auto cached = [&](const utils::HttpRequest&, utils::HttpResponse& res) {
    ++runs;
    if (stale && !utils::MayBlock()) throw utils::WouldBlock{};
    where(res);
  };
  auto failing = [](const utils::HttpRequest&, utils::HttpResponse&) { throw std::runtime_error("boom"); };
  RunningServer srv(
      {{"/cached", cached, halvard::Work::kCached},
       {"/quick", [&](const utils::HttpRequest&, utils::HttpResponse& res) { where(res); }, halvard::Work::kQuick},
       {"/blocking", [&](const utils::HttpRequest&, utils::HttpResponse& res) { where(res); },
        halvard::Work::kBlocking},
       {"/failing", failing, halvard::Work::kCached}});
  testing_support::HttpConnection conn(srv.port());
  struct Case {
    const char* target;
    bool stale;
    int status;
    const char* body;
    int runs;  // of /cached
  } cases[] = {
      {"/quick", false, 200, "io", 0},
      {"/blocking", false, 200, "worker", 0},
      {"/cached", false, 200, "io", 1},
      {"/cached", true, 200, "worker", 2},
      {"/failing", false, 500, "Internal server error", 0},
  };
  for (const Case& c : cases) {
    stale = c.stale;
    runs = 0;
    auto res = conn.Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target << (c.stale ? " stale" : "");
    EXPECT_EQ(res->body, c.body) << c.target << (c.stale ? " stale" : "");
    EXPECT_EQ(runs, c.runs) << c.target << (c.stale ? " stale" : "");
  }
}

// Workers write their answers and start their connections' next reads
// themselves; a stop that comes while they do must neither meet them on a
// socket nor lose an answer: every answer a client reads is whole, and after
// the stop each connection is closed and serving ends.
TEST(HttpServer, KeptConnectionsAnsweredByWorkersThroughAStop) {
  constexpr int kClients = 8;
  auto answer = [](const utils::HttpRequest& req, utils::HttpResponse& res) {
    res.Write(200, req.path + std::string(100, 'x'));
  };
  auto srv = std::make_unique<RunningServer>(
      std::vector<halvard::Route>{{"/slow", answer, halvard::Work::kBlocking},
                                  {"/call", answer, halvard::Work::kCallsService},
                                  {"/big",
                                   [](const utils::HttpRequest&, utils::HttpResponse& res) {
                                     // Past what a socket takes at once: finished on the I/O thread.
                                     res.Write(200, std::string(8 << 20, 'b'));
                                   },
                                   halvard::Work::kBlocking}});
  std::atomic<int> answered{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      testing_support::HttpConnection conn(srv->port());
      const std::string target = i == 0 ? "/big" : (i % 2 ? "/slow" : "/call");
      for (;;) {
        auto res = conn.Get(target);
        if (!res) return;  // closed by the stop
        const bool whole = res->status == 200 && (target == "/big" ? res->body.size() == (8u << 20)
                                                                   : res->body == target + std::string(100, 'x'));
        if (!whole && bad++ == 0) ADD_FAILURE() << target << ": " << res->status << " " << res->body.substr(0, 80);
        ++answered;
      }
    });
  }
  ASSERT_TRUE(testing_support::WaitFor([&] { return answered.load() >= 2000; }));
  srv->Stop();
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(HttpServer, EmptyAddressListensOnIPv4AndIPv6) {
  halvard::HttpServer server(
      {{"/mode", [](const utils::HttpRequest&, utils::HttpResponse& res) { res.Write(200, "NONE"); }}},
      utils::BaseLogger());
  ASSERT_FALSE(server.Bind("", 0));
  std::thread serving([&] { server.Serve(); });
  auto v4 = testing_support::HttpGet(server.port(), "/mode");
  EXPECT_TRUE(v4 && v4->body == "NONE");
  // IPv6 loopback, where the machine has it.
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin6_addr = in6addr_loopback;
  if (fd >= 0) {
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "no IPv6 listener";
    close(fd);
  }
  server.Stop();
  serving.join();
}

bool CanConnect(int port) {
  const int fd = testing_support::ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(HttpServer, AStopLetsTheRequestsInProgressFinish) {
  Gate gate;
  auto held = [&gate](const utils::HttpRequest& req, utils::HttpResponse& res) {
    gate.Pass();
    res.Write(200, req.path + " done");
  };
  halvard::HttpServer::Options options;
  options.max_waiting_reloads = 1;
  RunningServer srv({{"/slow", held, halvard::Work::kBlocking},
                     {"/reload", held, halvard::Work::kReload},
                     {"/quick", [](const utils::HttpRequest&, utils::HttpResponse& res) { res.Write(200, "q"); },
                      halvard::Work::kQuick}},
                    options);
  testing_support::HttpConnection slow(srv.port()), reload(srv.port()), waiting(srv.port()), past(srv.port()),
      idle(srv.port()), kept(srv.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(reload.Send("GET /reload HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.Arrived(2));
  // One reload runs and one more may wait: of two more, one waits and the
  // other, past the bound, is told so at once.
  ASSERT_TRUE(waiting.Send("GET /reload HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(past.Send("GET /reload HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = std::async(std::launch::async, [&] { return waiting.Read(); });
  auto second = std::async(std::launch::async, [&] { return past.Read(); });
  auto ready = [](const auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(testing_support::WaitFor([&] { return ready(first) || ready(second); }));
  const bool first_refused = ready(first);
  auto refused = (first_refused ? first : second).get();
  auto& queued = first_refused ? second : first;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service unavailable: too many reloads waiting");
  auto before = kept.Get("/quick");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "q");

  std::thread stopper([&] { srv.Stop(); });
  // Nothing new is taken; idle connections go; a reload not yet started is
  // told to come again.
  EXPECT_TRUE(testing_support::WaitFor([&] { return !CanConnect(srv.port()); }));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(kept.ClosedByPeer());
  auto not_started = queued.get();
  ASSERT_TRUE(not_started);
  EXPECT_EQ(not_started->status, 503);
  EXPECT_EQ(not_started->body, "Service unavailable: stopping");

  // The requests in progress finish, whole, as their connections' last.
  gate.Open();
  for (auto* conn : {&slow, &reload}) {
    auto answer = conn->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->Header("connection"), "close");
    EXPECT_TRUE(conn->ClosedByPeer());
  }
  stopper.join();
}

// Reads what arrives on fd until the server closes it; with a pause, takes
// what has arrived and then pauses that long, as a slow client does.
// Answers the bytes read.
size_t ReadUntilClosed(int fd, std::chrono::milliseconds pause = {}) {
  size_t total = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return total;  // never closed: the caller's check fails
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return total;
      if (n < 0) break;
      total += static_cast<size_t>(n);
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Far more than the sockets of a loopback connection hold.
constexpr size_t kHugeBody = 32 << 20;

// An answer its client takes none of for the write deadline ends its
// connection with a record, whether an I/O thread or a worker wrote it;
// one that its client takes slowly is written whole.
TEST(HttpServer, TheWriteDeadlineEndsAnswersTheirClientsDoNotTake) {
  auto sink = std::make_shared<testing_support::CaptureSink>();
  halvard::HttpServer::Options options;
  options.write_deadline = std::chrono::milliseconds(300);
  auto huge = [](const utils::HttpRequest&, utils::HttpResponse& res) { res.Write(200, std::string(kHugeBody, 'b')); };
  RunningServer srv({{"/io", huge, halvard::Work::kQuick}, {"/worker", huge, halvard::Work::kBlocking}}, options,
                    utils::Logger(sink, utils::LogLevel::kInfo));
  const std::string record = "connection closed: its client took none of its answer for 300ms";
  size_t records = 0;
  for (const std::string target : {"/io", "/worker"}) {
    SCOPED_TRACE(target);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const int idle = testing_support::ConnectLoopback(srv.port());
    ASSERT_EQ(send(idle, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(testing_support::WaitFor([&] { return Count(sink->Lines(), record) == records + 1; }));
    ++records;
    // What the kernel held still arrives, then the close.
    EXPECT_LT(ReadUntilClosed(idle), kHugeBody);
    close(idle);

    // Pauses shorter than the deadline: every byte arrives.
    const int slow = testing_support::ConnectLoopback(srv.port());
    ASSERT_EQ(send(slow, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    shutdown(slow, SHUT_WR);  // its last request: the answer ends with the connection
    EXPECT_GT(ReadUntilClosed(slow, std::chrono::milliseconds(150)), kHugeBody);
    close(slow);
    EXPECT_EQ(Count(sink->Lines(), record), records);
  }
}

// A stop ends once its grace has passed, whatever the clients read: an
// answer its client does not take is dropped then, pipelined requests not
// yet read go unanswered, and a request whose handler still runs is
// answered when it ends, as far as the socket takes it at once.
TEST(HttpServer, AStopEndsAfterItsGraceWhateverTheClientsRead) {
  auto sink = std::make_shared<testing_support::CaptureSink>();
  Gate gate;
  halvard::HttpServer::Options options;
  options.stop_grace = std::chrono::milliseconds(300);
  auto srv = std::make_unique<RunningServer>(std::vector<halvard::Route>{{"/huge",
                                                                          [](const utils::HttpRequest&,
                                                                             utils::HttpResponse& res) {
                                                                            res.Write(200, std::string(kHugeBody, 'b'));
                                                                          },
                                                                          halvard::Work::kQuick},
                                                                         {"/mode",
                                                                          [](const utils::HttpRequest&,
                                                                             utils::HttpResponse& res) {
                                                                            res.Write(200, "NONE");
                                                                          },
                                                                          halvard::Work::kQuick},
                                                                         {"/held",
                                                                          [&](const utils::HttpRequest&,
                                                                              utils::HttpResponse& res) {
                                                                            gate.Pass();
                                                                            res.Write(200, "held");
                                                                          },
                                                                          halvard::Work::kBlocking}},
                                             options, utils::Logger(sink, utils::LogLevel::kInfo));
  // One that asks for a huge answer, one that pipelines small requests
  // until the server stops taking them, neither reading; one whose handler
  // waits at the gate.
  const int huge = testing_support::ConnectLoopback(srv->port());
  const std::string get_huge = "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(huge, get_huge.data(), get_huge.size(), 0), static_cast<ssize_t>(get_huge.size()));
  const int pipelined = testing_support::ConnectLoopback(srv->port());
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "GET /mode HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return send(pipelined, many.data(), many.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EAGAIN; },
      std::chrono::seconds(30)));
  testing_support::HttpConnection held(srv->port());
  ASSERT_TRUE(held.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.Arrived(1));

  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { srv->Stop(); });
  // The huge answer and the held request at least; the pipelined
  // connection too, unless the stop found it between two requests.
  ASSERT_TRUE(testing_support::WaitFor([&] {
    return Count(sink->Lines(), " requests still in progress after 300ms") == 1;
  })) << testing::PrintToString(sink->Lines());
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.stop_grace);
  // The held one still runs, and the stop waits for it alone.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.Open();
  const bool ended = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Whatever happened, the clients go, so that the server can end.
  close(huge);
  close(pipelined);
  ASSERT_TRUE(ended) << "the stop waited for clients that do not read";
  auto answer = held.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "held");
  EXPECT_EQ(answer->Header("connection"), "close");
  EXPECT_EQ(Count(sink->Lines(), " requests still in progress after "), 1u);
}

TEST_F(ServiceTest, ReloadsWaitWithoutHoldingWorkers) {
  Gate gate;
  std::atomic<int> loads{0};
  auto deps = Deps();
  auto loaded = deps.load_policy;
  deps.load_policy = [&, loaded](policy::Mode mode, const std::string& state, const std::string& updates,
                                 const policy::VersionInputs& versions) {
    if (++loads == 1) gate.Pass();
    return loaded(mode, state, updates, versions);
  };
  deps.convert_report = [](const std::string&) { return utils::Result<std::string>{"{}", {}}; };
  halvard::Handlers handlers(utils::BaseLogger(), Generation(0), deps);
  halvard::HttpServer::Options options;
  options.max_workers = 2;
  RunningServer srv(handlers.Routes(), options);
  auto timed_diag = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto diag = srv.Client()->Get("/diag");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(diag && diag->status == 200);
    return ms;
  };
  const double unloaded = timed_diag();

  // One slow reload and fifteen behind it, each on a connection of its own.
  constexpr int kReloads = 16;
  std::vector<std::unique_ptr<testing_support::HttpConnection>> reloads;
  for (int i = 0; i < kReloads; ++i) {
    reloads.push_back(srv.Client());
    ASSERT_TRUE(reloads.back()->Send("GET /reload?mode=VERIDANE&state_dir=/s/state/local HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(gate.Arrived(1));
  const std::size_t threads = testing_support::ThreadsOfProcess();
  const double behind = timed_diag();
  // Answered while the reloads were all still held, on no more threads.
  EXPECT_EQ(loads.load(), 1);
  EXPECT_LE(testing_support::ThreadsOfProcess(), threads);
  std::printf("/diag with no reload: %.3f ms; behind one held reload and %d waiting: %.3f ms\n", unloaded, kReloads - 1,
              behind);

  gate.Open();
  for (auto& conn : reloads) {
    auto answer = conn->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(loads.load(), kReloads);
}

TEST_F(ServiceTest, ReloadsSwitchingKeysThatCallTheServiceNeverStallOneIoThread) {
  // "k" runs a quick transform in even generations and one that calls the
  // service in odd ones: a request placed under one and answered under the
  // other would run the call on the only I/O thread, which would then wait
  // on itself.
  auto policy_of = [](int n) {
    auto profiles = std::make_unique<FakeProfiles>();
    profiles->json = R"({"k":{"a":1},"inner":{"b":42}})";
    profiles->map = policy::URLResolverMap{{"inner", Entry("inner", "d", "Leaf")},
                                           {"k", Entry("k", "d", n % 2 == 1 ? "CallBack" : "Plain")}};
    return MakeManager(std::move(profiles));
  };
  std::atomic<int> generation{0};
  auto deps = Deps();
  deps.load_policy = [&](policy::Mode, const std::string&, const std::string&, const policy::VersionInputs&) {
    return utils::Result<policy::LoadOutcome>{{policy_of(++generation), {}}, {}};
  };
  deps.transform = [](const std::string& name, const utils::Logger&, const std::string&, const std::string& d) {
    if (name != "CallBack") return d;
    auto [value, err] = utils::GetVexalItem("policy", "inner");
    return value ? "inner=" + *value : "failed: " + err.message();
  };
  deps.transform_effect = [](const std::string& name) {
    if (name == "Plain") {
      // Slow to place, so that reloads often publish while a request is
      // between being placed and being answered.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return transform::Effect::kReadsMemory;
    }
    return name == "CallBack" ? transform::Effect::kCallsService : transform::Effect::kMayBlock;
  };
  halvard::Handlers handlers(utils::BaseLogger(), policy_of(0), deps);
  halvard::HttpServer::Options options;
  options.io_threads = 1;
  RunningServer srv(handlers.Routes(), options);
  utils::SetLoopbackAddress("127.0.0.1", srv.port());

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  auto slowest = std::chrono::steady_clock::duration::zero();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      // A stalled thread would hold every answer; the read gives up first.
      testing_support::HttpConnection conn(srv.port(), std::chrono::seconds(5));
      while (!stop) {
        const auto start = std::chrono::steady_clock::now();
        auto res = conn.Get("/policy/k");
        const auto took = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(mu);
        slowest = std::max(slowest, took);
        if (res && res->status == 200 && (res->body == R"(inner={"b":42})" || res->body == R"({"a":1})")) {
          ++answered;
        } else {
          wrong.push_back(res ? std::to_string(res->status) + " " + res->body : "no answer");
          return;
        }
      }
    });
  }
  auto reloader = srv.Client();
  for (int i = 0; i < 200 && !stop; ++i) {
    auto res = reloader->Get("/reload?mode=VERIDANE&state_dir=/s/state/local");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "reload " << i << (res ? " answered " + std::to_string(res->status) : " unanswered");
      break;
    }
  }
  stop = true;
  for (auto& t : clients) t.join();
  utils::SetLoopbackAddress("", 0);
  EXPECT_GT(answered.load(), 0);
  if (!wrong.empty()) ADD_FAILURE() << wrong.size() << " wrong, first: " << wrong.front();
  // A stalled I/O thread holds a request until the read gives up (no
  // answer, above); a request that only waited behind reloads takes
  // milliseconds, even under a sanitizer on a loaded machine, far from this.
  EXPECT_LT(slowest, std::chrono::seconds(3));
}

}  // namespace
