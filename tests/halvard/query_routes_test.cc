// The routes' answers, called without the network through the service's
// own route table and router.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "halvard/current_policy.h"
#include "halvard/handlers.h"
#include "halvard/router.h"
#include "policy/traditional_mode_handler.h"
#include "tests/halvard/fakes.h"
#include "tests/support/test_support.h"

namespace {

using halvard_test::Entry;
using halvard_test::FakeProfiles;
using halvard_test::MakeManager;

class QueryRoutesTest : public ::testing::Test {
 protected:
  // The current mode is shared across the process, so each test starts from NONE, and /mode
  // answers NONE unless a test changes it.
  void SetUp() override { halvard::SetCurrentMode(policy::kModeNone); }

  // The transform returns "" for "Empty" and name(param|data) otherwise, so T with param dv and
  // data true gives "T(dv|true)". Policy loading always fails, events collect in events_, and
  // reports pass through unchanged.
  halvard::HandlerDeps Deps() {
    halvard::HandlerDeps deps;
    deps.transform = [](const std::string& name, const utils::Logger&, const std::string& param,
                        const std::string& data) {
      return name == "Empty" ? "" : name + "(" + param + "|" + data + ")";
    };
    deps.load_policy = [](policy::Mode, const std::string&, const std::string&, const policy::VersionInputs&) {
      return utils::Result<policy::LoadOutcome>{{}, utils::Error("no loader")};
    };
    deps.send_event = [this](bool is_error, const std::string& text) {
      events_.push_back((is_error ? "error:" : "info:") + text);
    };
    deps.convert_report = [](const std::string& r) { return utils::Result<std::string>{r, {}}; };
    deps.send_report = [](const std::string&) {};
    deps.send_report_by_policy_change = [](const std::string&, const std::string&) {};
    deps.current_policy_path = tmp_.Sub("rez/vexal_current_policy");
    return deps;
  }

  // The handler that the service's routing picks for path, placed as the
  // server places it.
  static halvard::Placed Place(halvard::Handlers& h, const utils::HttpRequest& req) {
    const std::vector<halvard::Route> routes = h.Routes();
    std::vector<std::string> patterns;
    for (const auto& r : routes) patterns.push_back(r.pattern);
    // Matching uses the same Router the server uses, over the route patterns in route order.
    const halvard::RouteMatch match = halvard::Router(patterns).Match(req.path, "");
    if (match.kind != halvard::RouteMatch::Kind::kHandler) {
      ADD_FAILURE() << "no route for " << req.path;
      return {};
    }
    // match.handler indexes routes, because patterns were built in the same order.
    const halvard::Route& route = routes[match.handler];
    // A route with place picks its handler and work for each request, for example from the key;
    // otherwise the route's fixed pair is used.
    return route.place ? route.place(req) : halvard::Placed{route.work, route.handler};
  }

  // Sends the request straight to the placed handler; if no route matched, the response is left
  // default-constructed.
  utils::HttpResponse Get(halvard::Handlers& h, const std::string& path,
                          std::multimap<std::string, std::string> params = {}) {
    utils::HttpRequest req;
    req.path = path;
    req.params = std::move(params);
    utils::HttpResponse res;
    const halvard::Placed placed = Place(h, req);
    if (placed.handler) placed.handler(req, res);
    return res;
  }

  // Whether one record holds every fragment.
  bool Logged(const std::string& fragment, const std::string& also = "") const {
    for (const auto& line : sink_->Lines()) {
      if (line.find(fragment) != std::string::npos && line.find(also) != std::string::npos) return true;
    }
    return false;
  }

  testing_support::ProcessState process_;
  std::shared_ptr<testing_support::CaptureSink> sink_ = process_.sink();
  const testing_support::TempDir& tmp_ = process_.gw();
  std::vector<std::string> events_;
};

// With no policy manager, each route still answers, and the cases give each one's status, body and
// log record. An empty key under /policy/ or /global_policy/ answers 404. Afterwards, mode 7,
// which is none of the three known modes, makes /mode fail with 500.
TEST_F(QueryRoutesTest, EveryRouteWithoutPolicy) {
  halvard::Handlers h(config::BaseLogger(), nullptr, Deps());
  struct Case {
    std::string path;
    int status;
    std::string body, record;
  } cases[] = {
      {"/policy/k", 400, "Bad request", "event=\"nil PolicyHandlerPtr key=k\""},
      {"/policy/", 404, "", "error=\"empty request\""},
      {"/global_policy/k", 400, "Bad request", "event=\"policy pointer is null\""},
      {"/global_policy/", 404, "", "caller=GlobalPolicyQueryHandler error=\"empty request\""},
      {"/profile", 500, "Internal server error", "event=\"Internal error (VexalGetProfileHandler:no policy)\""},
      {"/mode", 200, "NONE", ""},
      {"/reload_msg", 200, "", ""},
      {"/diag", 500, "Internal server error", "event=\"Internal error (VexalGetDiagnosticsHandler:no policy)\""},
      {"/num_of_profiles", 500, "Internal server error", "event=\"Internal error (NumOfProfilesHandler:no policy)\""},
  };
  for (const auto& c : cases) {
    const auto res = Get(h, c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    if (!c.record.empty()) {
      EXPECT_TRUE(Logged(c.record)) << c.path << " wants " << c.record;
    }
  }
  halvard::SetCurrentMode(7);
  EXPECT_EQ(Get(h, "/mode").status, 500);
  EXPECT_TRUE(Logged("illegal policy mode (supported modes are NONE, TRADITIONAL and VERIDANE)."));
}

// A mapped key reads its path from the policy JSON. When the path is missing, the default is
// answered as "default:" plus the value; an object default is written with sorted keys, 1.0 as 1,
// and <, & and > escaped. A missing path with an empty default, an empty string value, or an empty
// transform result answers 204. Objects and booleans pass through the transform with its param,
// using the value's own text (note the kept space in {"z":1, "y":[1]}); strings are not
// transformed. A key missing from the map is used as the path itself.
TEST_F(QueryRoutesTest, MappedQueries) {
  auto profiles = std::make_unique<FakeProfiles>();
  profiles->json = R"({"a":{"b":5,"s":"text","e":"","o":{"z":1, "y":[1]},"t":true},"x":{}})";
  profiles->map = policy::URLResolverMap{
      {"num", Entry("a/b", "")},
      {"defaulted", Entry("x/y", "10")},
      {"objdefault", Entry("x/y", nlohmann::json::parse(R"({"b":"<&>","a":1.0})"))},
      {"nodefault", Entry("x/y", "")},
      {"emptystr", Entry("a/e", "d")},
      {"transformed", Entry("a/o", "dv", "T")},
      {"booltransformed", Entry("a/t", "dv", "T")},
      {"stringnottransformed", Entry("a/s", "dv", "T")},
      {"emptytransform", Entry("a/o", "", "Empty")},
  };
  halvard::Handlers h(config::BaseLogger(), MakeManager(std::move(profiles)), Deps());
  struct Case {
    std::string key;
    int status;
    std::string body;
  } cases[] = {
      {"num", 200, "5"},
      {"defaulted", 200, "default:10"},
      {"objdefault", 200, R"(default:{"a":1,"b":"\u003c\u0026\u003e"})"},
      {"nodefault", 204, ""},
      {"emptystr", 204, ""},
      {"transformed", 200, R"(T(dv|{"z":1, "y":[1]}))"},
      {"booltransformed", 200, "T(dv|true)"},
      {"stringnottransformed", 200, "text"},
      {"emptytransform", 204, ""},
      // Not in the map: the key itself is the path.
      {"a/b", 200, "5"},
      {"a/s", 200, "text"},
      {"a/missing", 404, ""},
  };
  for (const auto& c : cases) {
    const auto res = Get(h, "/policy/" + c.key);
    EXPECT_EQ(res.status, c.status) << c.key;
    EXPECT_EQ(res.body, c.body) << c.key;
  }
  EXPECT_TRUE(Logged("key=defaulted found_in_map=true found_in_json=false status_code=200 value=default:10"));
}

// In NONE mode only map defaults are answered, even with no JSON, and unmapped keys get 404; with
// no map at all, the answer is 500.
TEST_F(QueryRoutesTest, NoneModeAnswersOnlyDefaults) {
  auto profiles = std::make_unique<FakeProfiles>();
  profiles->mode = policy::kModeNone;
  profiles->map = policy::URLResolverMap{{"k", Entry("a", "off")}};
  halvard::Handlers h(config::BaseLogger(), MakeManager(std::move(profiles)), Deps());
  EXPECT_EQ(Get(h, "/policy/k").body, "default:off");
  EXPECT_EQ(Get(h, "/policy/other").status, 404);

  auto no_map = std::make_unique<FakeProfiles>();
  no_map->map.reset();
  halvard::Handlers h2(config::BaseLogger(), MakeManager(std::move(no_map)), Deps());
  EXPECT_EQ(Get(h2, "/policy/k").status, 500);
  EXPECT_TRUE(Logged("event=\"nil URLsToPath\""));
}

// In TRADITIONAL mode the value comes from the profile named by profile_id. A non-number reads as
// profile 0, and 99999999999 is clamped to 2147483647. An empty value answers 204, and a missing
// profile answers 404 with a warning. With no profile_id, the answer is all profiles' values as
// JSON, with < and > escaped.
TEST_F(QueryRoutesTest, LocalSetQueries) {
  auto profiles = std::make_unique<FakeProfiles>();
  profiles->mode = policy::kModeTraditional;
  profiles->profile_values = {{{0, "k"}, "zero"}, {{7, "k"}, ""}, {{2147483647, "k"}, "max"}};
  profiles->all_values = std::vector<std::string>{"a", "<b>"};
  halvard::Handlers h(config::BaseLogger(), MakeManager(std::move(profiles)), Deps());
  struct Case {
    std::string profile_id;
    int status;
    std::string body;
  } cases[] = {
      {"abc", 200, "zero"},                                               // not a number: profile 0
      {"+0", 200, "zero"},  {"7", 204, ""}, {"99999999999", 200, "max"},  // clamped to the 32-bit range
      {"3", 404, ""},
  };
  for (const auto& c : cases) {
    const auto res = Get(h, "/policy/k", {{"profile_id", c.profile_id}});
    EXPECT_EQ(res.status, c.status) << c.profile_id;
    EXPECT_EQ(res.body, c.body) << c.profile_id;
  }
  EXPECT_TRUE(Logged("level=warn", "msg=\"profile 3 not found\""));
  const auto all = Get(h, "/policy/k");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"values":["a","\u003cb\u003e"]})");
}

// Work follows the key's transform. CallBack maps to kCallsService; any other named transform maps
// to kMayBlock, which becomes kBlocking. No transform, or a key that is not in the map, is kQuick.
// When a local-set handler shows no map, every key is taken as kCallsService. The
// TraditionalModeHandler, which does have the map, is classified key by key like the VERIDANE one.
TEST_F(QueryRoutesTest, WorkFollowsTheTransformAKeyRuns) {
  auto deps = Deps();
  deps.transform_effect = [](const std::string& name) {
    return name == "CallBack" ? transform::Effect::kCallsService : transform::Effect::kMayBlock;
  };
  const policy::URLResolverMap keys{
      {"outer", Entry("a", "", "CallBack")}, {"inner", Entry("b", "", "Leaf")}, {"plain", Entry("c", "")}};
  auto veridane = std::make_unique<FakeProfiles>();
  veridane->map = keys;
  // Local-set profiles behind a handler that shows no key map: their
  // transforms are not known, and any of them may call the service.
  auto local_set = std::make_unique<FakeProfiles>();
  local_set->mode = policy::kModeTraditional;
  local_set->map.reset();
  auto traditional_manager = std::make_unique<policy::Manager>();
  traditional_manager->Profile =
      std::make_unique<const policy::TraditionalModeHandler>(std::nullopt, keys, utils::ProductPaths{});

  halvard::Handlers by_map(config::BaseLogger(), MakeManager(std::move(veridane)), deps);
  halvard::Handlers unseen(config::BaseLogger(), MakeManager(std::move(local_set)), deps);
  halvard::Handlers by_profiles(config::BaseLogger(), std::move(traditional_manager), deps);
  struct Case {
    halvard::Handlers& h;
    std::string path;
    halvard::Work want;
  } cases[] = {
      {by_map, "/policy/outer", halvard::Work::kCallsService},
      {by_map, "/policy/inner", halvard::Work::kBlocking},
      {by_map, "/policy/plain", halvard::Work::kQuick},
      {by_map, "/policy/a/b", halvard::Work::kQuick},
      {by_map, "/reload", halvard::Work::kReload},
      {by_map, "/diag", halvard::Work::kBlocking},
      {by_map, "/mode", halvard::Work::kQuick},
      {unseen, "/policy/outer", halvard::Work::kCallsService},
      {by_profiles, "/policy/outer", halvard::Work::kCallsService},
      {by_profiles, "/policy/inner", halvard::Work::kBlocking},
      {by_profiles, "/policy/plain", halvard::Work::kQuick},
      {by_profiles, "/policy/missing", halvard::Work::kQuick},
  };
  for (const auto& c : cases) {
    utils::HttpRequest req;
    req.path = c.path;
    EXPECT_EQ(Place(c.h, req).work, c.want) << (&c.h == &by_map   ? "by map "
                                                : &c.h == &unseen ? "unseen "
                                                                  : "by profiles ")
                                            << c.path;
  }
}

// profile_id is read as an optional sign and decimal digits, anything else
// as profile 0, and clamped to the signed 32-bit range. Each profile answers
// its own id, so the body shows which one the query reached.
TEST_F(QueryRoutesTest, ProfileIdReadsAsA32BitNumber) {
  struct Case {
    std::string in;
    int32_t out;
  } cases[] = {{"12", 12},
               {"-12", -12},
               {"+3", 3},
               {"1x", 0},
               {" 1", 0},
               {"-", 0},
               {"2147483648", 2147483647},
               {"-2147483649", -2147483647 - 1},
               {"-99999999999999999999999", -2147483647 - 1}};
  auto profiles = std::make_unique<FakeProfiles>();
  profiles->mode = policy::kModeTraditional;
  // Each expected id answers its own number as text, so the body shows which profile was reached;
  // inputs that all read as 0 share one entry.
  for (const auto& c : cases) profiles->profile_values[{c.out, "k"}] = std::to_string(c.out);
  halvard::Handlers h(config::BaseLogger(), MakeManager(std::move(profiles)), Deps());
  for (const auto& c : cases) {
    const auto res = Get(h, "/policy/k", {{"profile_id", c.in}});
    EXPECT_EQ(res.status, 200) << c.in;
    EXPECT_EQ(res.body, std::to_string(c.out)) << c.in;
  }
}

// The configuration is installed globally before the handlers are built; /info prints GwVersion
// and GwApiVer empty because this configuration leaves them unset.
TEST_F(QueryRoutesTest, InfoProfileAndCount) {
  auto conf = std::make_unique<config::Configuration>();
  conf->ConfigFile.PolicyVersion = "P1";
  conf->ConfigFile.ProfileVersion = "Q2";
  conf->VexalTakeNum = "N/A";
  config::SetConfiguration(std::move(conf));
  halvard::Handlers h(config::BaseLogger(), MakeManager(std::make_unique<FakeProfiles>()), Deps());
  EXPECT_EQ(Get(h, "/info").body, "PolicyVersion=P1\nProfileVersion=Q2\nGwVersion=\nGwApiVer=\nTake=N/A\n");
  EXPECT_EQ(Get(h, "/profile").body, "Recommended");
  EXPECT_EQ(Get(h, "/num_of_profiles").body, "1");
}

// In TRADITIONAL mode /diag answers "{}" and uploads nothing. In VERIDANE mode the converted
// report is answered pretty-printed with tab indents, while empty arrays and objects stay on one
// line. Uploads run in the background, hence WaitFor, and none is added after the handlers are
// destroyed.
TEST_F(QueryRoutesTest, DiagnosticsByMode) {
  auto deps = Deps();
  std::atomic<int> uploads{0};
  deps.send_report = [&uploads](const std::string&) { ++uploads; };
  deps.convert_report = [](const std::string&) { return utils::Result<std::string>{R"({"a":[1,{}],"b":{}})", {}}; };
  auto traditional = std::make_unique<FakeProfiles>();
  traditional->mode = policy::kModeTraditional;
  {
    halvard::Handlers h(config::BaseLogger(), MakeManager(std::move(traditional)), deps);
    EXPECT_EQ(Get(h, "/diag").body, "{}");
  }
  EXPECT_EQ(uploads.load(), 0);
  {
    halvard::Handlers h(config::BaseLogger(), MakeManager(std::make_unique<FakeProfiles>()), deps);
    const auto res = Get(h, "/diag");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\n\t\"a\": [\n\t\t1,\n\t\t{}\n\t],\n\t\"b\": {}\n}");
    ASSERT_TRUE(testing_support::WaitFor([&] { return uploads.load() == 1; }));
    Get(h, "/diag");
    ASSERT_TRUE(testing_support::WaitFor([&] { return uploads.load() == 2; }));
  }
  EXPECT_EQ(uploads.load(), 2);
}

// The first upload blocks until released. Requests 1 to 599 each replace a single pending report,
// so at most one more thread appears. After the release, only "599" is uploaded, and "1000"
// following it directly shows that no older report was still pending.
TEST_F(QueryRoutesTest, ABurstOfDiagnosticsHoldsAtMostTwoUploads) {
  // A slow client: every upload waits until released.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> uploaded;
  auto deps = Deps();
  deps.send_report = [&](const std::string& report) {
    std::unique_lock lock(mu);
    uploaded.push_back(report);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  auto uploads = [&] {
    std::lock_guard lock(mu);
    return uploaded.size();
  };
  auto profiles = std::make_unique<FakeProfiles>();
  // Each request's report tells which request it was.
  FakeProfiles* reports = profiles.get();
  halvard::Handlers h(config::BaseLogger(), MakeManager(std::move(profiles)), deps);
  const std::size_t before = testing_support::ThreadsOfProcess();
  reports->collector = "0";
  EXPECT_EQ(Get(h, "/diag").status, 200);
  ASSERT_TRUE(testing_support::WaitFor([&] { return uploads() == 1; }));
  for (int i = 1; i < 600; ++i) {
    reports->collector = std::to_string(i);
    EXPECT_EQ(Get(h, "/diag").status, 200);
  }
  // A thread per request would exceed this bound, so the check shows the requests share one
  // upload.
  EXPECT_LE(testing_support::ThreadsOfProcess(), before + 1);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing_support::WaitFor([&] { return uploads() == 2; }));
  // Had more than the newest been kept, one of them would come before this.
  reports->collector = "1000";
  EXPECT_EQ(Get(h, "/diag").status, 200);
  ASSERT_TRUE(testing_support::WaitFor([&] { return uploads() == 3; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(uploaded, (std::vector<std::string>{"0", "599", "1000"}));
}

}  // namespace
