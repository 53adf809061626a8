/*
 * Tests the transforms that fetch the policy file-type actions from a local service through
 * TransformJson, and one that chains them to TransformPolicyFileTypesToFlatJson. PolicyServer
 * listens on a loopback port and registers that port with utils::SetLoopbackAddress, so the
 * transforms' requests reach its handler. LoopbackUnreachable instead registers a port with no
 * listener. Logs routes both the caller's logger and the process logger into one CaptureSink, and
 * Count checks how many records each case wrote. Each test declares Logs before its server, so the
 * server stops before the configuration is reset.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "tests/support/test_support.h"
#include "transform/transform.h"
#include "utils/loopback_client.h"

namespace {

// These transforms ask the service, never the product tree.
const utils::ProductPaths kNoTree;

using testing_support::CaptureSink;

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers every GET
// with what the handler gives for its path; the transforms' requests are
// sequential, so nothing more is needed.
class PolicyServer {
 public:
  // The reply to one request: status becomes the numeric code in the status line, and body is sent
  // as the JSON content.
  struct Answer {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Answer(const std::string& path)>;

  // The serving thread starts before the port is registered; connections made in between wait in
  // the listen backlog of 16.
  explicit PolicyServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding with a zero port lets the kernel pick a free one, and getsockname writes it back
    // into addr so port_ can be read. A failure marks the test failed but construction goes on.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
    utils::SetLoopbackAddress("127.0.0.1", port_);
  }
  // shutdown makes the blocked accept return a negative value so Serve returns and join finishes;
  // the descriptor is closed only after that, so the thread never uses a closed descriptor.
  ~PolicyServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(fd_);
  }

  // Counts every accepted connection that reached the parsing step, even one whose read ended
  // early; the counter is atomic, so it is read here without the lock.
  int requests() const { return requests_; }
  // Returns a copy under mu_, because Serve appends from its own thread.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  // Handles one connection at a time and closes each after one reply. It reads only up to the
  // blank line that ends the headers and ignores any body. The path is the text between the first
  // and second spaces of the request line, so "GET /policy/x HTTP/1.1" gives "/policy/x".
  void Serve() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Stops when the headers are complete, or when the peer closes or errors, keeping what was
      // read so far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      {
        std::lock_guard lock(mu_);
        paths_.push_back(path);
      }
      ++requests_;
      const Answer a = handler_(path);
      // Content-Length comes from the body size, and Connection: close tells the client not to
      // reuse the socket.
      const std::string response =
          "HTTP/1.1 " + std::to_string(a.status) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
          "\r\nConnection: close\r\n\r\n" + a.body;
      // Loops because send may write only part of the buffer. MSG_NOSIGNAL stops a client that has
      // already closed from raising SIGPIPE and ending the test process.
      for (size_t sent = 0; sent < response.size();) {
        const ssize_t n = send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  // Called on the serving thread, so a handler that captures test state runs concurrently with the
  // test body.
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  // mutable so that the const paths() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

// Builds a handler that gives the same status and body for any path; the body is moved into the
// lambda once.
PolicyServer::Handler Serving(std::string body, int status = 200) {
  return [body = std::move(body), status](const std::string&) { return PolicyServer::Answer{status, body}; };
}

// Points the loopback client at a port that nothing listens on.
void LoopbackUnreachable() {
  // Lets the kernel pick a free port, reads it back, and closes the socket without listening, so
  // connecting to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  utils::SetLoopbackAddress("127.0.0.1", ntohs(addr.sin_port));
}

// Both the caller's logger and the process logger write into one sink.
struct Logs {
  // The sink is shared so Count can read what either logger wrote; the destructor resets the
  // configuration so the next case starts without this logger.
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  utils::Logger logger{sink, utils::LogLevel::kDebug};
  Logs() { config::SetLogger(logger); }
  ~Logs() { testing_support::ResetConfiguration(); }

  // The records that contain every one of parts.
  size_t Count(std::initializer_list<std::string> parts) const {
    // Matches by substring, so {"level=error", "x"} counts each line that contains both texts;
    // adding the bool adds 1 when every part is found.
    size_t n = 0;
    for (const std::string& line : sink->Lines()) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
};

// Builds one policy member; extensions and ft_id are spliced in raw, so callers pass JSON text.
// Member("S2", "\"exe\"", "\"7\"", "Block", false) gives
// "S2":{"extensions":["exe"],"ft_id":"7","action":{"commonAction":"Block","sandbox":false}}.
std::string Member(const std::string& uid, const std::string& extensions, const std::string& ft_id,
                   const std::string& action, bool sandbox) {
  return "\"" + uid + R"(":{"extensions":[)" + extensions + R"(],"ft_id":)" + ft_id + R"(,"action":{"commonAction":")" +
         action + R"(","sandbox":)" + (sandbox ? "true" : "false") + "}}";
}

// S1 is a sandboxed Inspect with id "12" and the extensions doc and docx; S2 is an unsandboxed
// Block with id "7".
const std::string kTwoMembers = "{" + Member("S1", R"("doc","docx")", R"("12")", "Inspect", true) + "," +
                                Member("S2", R"("exe")", R"("7")", "Block", false) + "}";

// The output is keyed by ft_id. Entry "12" keeps its archive true and turns Inspect into "scan".
// The new "7" gets block with archive false. "99", absent from the policy, is dropped. Extensions
// are always written empty, and one request goes to the policy path.
TEST(AvFileTypesTransform, RebuildsTheEntriesFromThePolicyKeepingArchive) {
  Logs logs;
  PolicyServer server(Serving(kTwoMembers));
  const std::string current =
      R"({"12":{"action":"pass","archive":true,"extensions":["doc"]},"99":{"action":"block","archive":true}})";
  EXPECT_EQ(transform::TransformJson("AvFileTypesTransform", logs.logger, "P", current, kNoTree),
            "{\n"
            "\t\"12\": {\n\t\t\"action\": \"scan\",\n\t\t\"archive\": true,\n\t\t\"extensions\": []\n\t},\n"
            "\t\"7\": {\n\t\t\"action\": \"block\",\n\t\t\"archive\": false,\n\t\t\"extensions\": []\n\t}\n"
            "}");
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/policy/policy_file_types_actions"});
  EXPECT_EQ(logs.Count({"level=info", "AvFileTypesTransform=called"}), 1u);
}

// Data that is not an object, or that has a wrong archive type, answers the param "P". An
// unreachable service, a non-200 status, a non-JSON body, or a member missing its fields answers
// "{}". Every case writes exactly one error record starting with the listed text.
TEST(AvFileTypesTransform, FailuresAnswerParamOrAnEmptyObject) {
  struct Case {
    std::string data;
    std::optional<PolicyServer::Answer> answer;  // none: unreachable
    std::string want;
    std::string record;
  } cases[] = {
      {"[]", PolicyServer::Answer{200, kTwoMembers}, "P",
       R"(AvFileTypesTransform="Error Unmarshal current profile_av_file_types scheme: )"},
      {R"({"1":{"archive":"yes"}})", PolicyServer::Answer{200, kTwoMembers}, "P",
       R"(AvFileTypesTransform="Error Unmarshal current profile_av_file_types scheme: )"},
      {"{}", std::nullopt, "{}", R"(generateFileTypes="Error getting policy_file_types_actions: )"},
      {"null", PolicyServer::Answer{404, "{}"}, "{}",
       R"(generateFileTypes="Error Unmarshal 'policy/policy_file_types_actions: )"},
      {"{}", PolicyServer::Answer{200, "default:x"}, "{}",
       R"(generateFileTypes="Error Unmarshal 'policy/policy_file_types_actions: )"},
      {"{}", PolicyServer::Answer{200, R"({"S":{"ft_id":7}})"}, "{}",
       R"(generateFileTypes="Error Unmarshal 'policy/policy_file_types_actions: )"},
  };
  // A fresh Logs and server per case keeps the record counts and the registered port separate.
  for (const Case& c : cases) {
    Logs logs;
    std::unique_ptr<PolicyServer> server;
    if (c.answer) {
      server = std::make_unique<PolicyServer>(Serving(c.answer->body, c.answer->status));
    } else {
      LoopbackUnreachable();
    }
    EXPECT_EQ(transform::TransformJson("AvFileTypesTransform", logs.logger, "P", c.data, kNoTree), c.want) << c.data;
    EXPECT_EQ(logs.Count({"level=error", c.record}), 1u) << c.data;
  }
}

// Sandboxed members' extensions become keys with an empty emulation_location, merged across
// members, so doc from A and from B appears once. Unsandboxed or empty policies answer "{}", and
// fetch or decode failures answer an empty string with one error record. The data argument plays
// no part.
TEST(TeGetEnabledFileTypes, AnswersTheSandboxedExtensions) {
  struct Case {
    std::optional<PolicyServer::Answer> answer;
    std::string want;
    std::string record;  // an error record expected, or empty
  } cases[] = {
      {PolicyServer::Answer{200, kTwoMembers}, R"({"doc":{"emulation_location":""},"docx":{"emulation_location":""}})",
       ""},
      {PolicyServer::Answer{200, "{" + Member("A", R"("doc","exe")", "0", "Inspect", true) + "," +
                                     Member("B", R"("doc")", "0", "InspectAndClean", true) + "}"},
       R"({"doc":{"emulation_location":""},"exe":{"emulation_location":""}})", ""},
      {PolicyServer::Answer{200, "{" + Member("A", R"("doc")", R"("1")", "Inspect", false) + "}"}, "{}", ""},
      {PolicyServer::Answer{200, "{}"}, "{}", ""},
      {std::nullopt, "", R"(getEnabledFileTypes="GetVexalItem failed" error=)"},
      {PolicyServer::Answer{500, "{}"}, "",
       R"(getEnabledFileTypes="Error Unmarshal 'policy/policy_file_types_actions" error=)"},
      {PolicyServer::Answer{200, "[]"}, "",
       R"(getEnabledFileTypes="Error Unmarshal 'policy/policy_file_types_actions" error=)"},
  };
  for (const Case& c : cases) {
    Logs logs;
    std::unique_ptr<PolicyServer> server;
    if (c.answer) {
      server = std::make_unique<PolicyServer>(Serving(c.answer->body, c.answer->status));
    } else {
      LoopbackUnreachable();
    }
    // Names the case in failure messages, since an unreachable case has no body.
    const std::string label = c.answer ? c.answer->body : "(unreachable)";
    EXPECT_EQ(transform::TransformJson("TeGetEnabledFileTypes", logs.logger, "P", "ignored", kNoTree), c.want) << label;
    if (!c.record.empty()) {
      EXPECT_EQ(logs.Count({"level=error", "caller=getEnabledFileTypes", c.record}), 1u) << label;
    } else {
      EXPECT_EQ(logs.Count({"level=error"}), 0u) << label;
    }
  }
}

// p1 has a file_types_web map and p2 has none; the top-level "other" is left out of the answer,
// and 1.0 is rewritten as 1.
const std::string kScrubData = R"({"other": 1, "scrub_configuration": {
  "scrub_profiles": {"p1": {"file_types_web": {"old": 2}, "keep": "x"}, "p2": {"keep": 1.0}},
  "scrub_ci_profiles": {"c1": {"scrub_enabled_file_types": ["old"]}}}})";

// The expected output writes keys in sorted order (scrub_ci_profiles before scrub_profiles,
// file_types_web before keep). web and list are spliced in already indented five tabs deep.
std::string ScrubAnswer(const std::string& web, const std::string& list) {
  return "{\n\t\"scrub_configuration\": {\n"
         "\t\t\"scrub_ci_profiles\": {\n\t\t\t\"c1\": {\n\t\t\t\t\"scrub_enabled_file_types\": " +
         list +
         "\n\t\t\t}\n\t\t},\n"
         "\t\t\"scrub_profiles\": {\n"
         "\t\t\t\"p1\": {\n\t\t\t\t\"file_types_web\": " +
         web +
         ",\n\t\t\t\t\"keep\": \"x\"\n\t\t\t},\n"
         "\t\t\t\"p2\": {\n\t\t\t\t\"keep\": 1\n\t\t\t}\n"
         "\t\t}\n\t}\n}";
}

// Each extension maps to a number: 1 for InspectAndClean and 2 for InspectAndConvert. Block and
// Inspect members add nothing, so kTwoMembers gives {} and []. The list is sorted. On a failed
// fetch, web becomes null, list stays [], and one warning is written per request.
TEST(TexConfigurationTransform, RewritesTheProfilesFileTypesFromThePolicy) {
  struct Case {
    std::optional<PolicyServer::Answer> answer;
    std::string web;
    std::string list;
    std::string record;
  } cases[] = {
      {PolicyServer::Answer{200, "{" + Member("S", R"("pdf")", R"("3")", "InspectAndClean", false) + "}"},
       "{\n\t\t\t\t\t\"pdf\": 1\n\t\t\t\t}", "[\n\t\t\t\t\t\"pdf\"\n\t\t\t\t]", ""},
      {PolicyServer::Answer{200, "{" + Member("A", R"("zip","pdf")", "0", "InspectAndConvert", false) + "," +
                                     Member("B", R"("exe")", "0", "Block", false) + "}"},
       "{\n\t\t\t\t\t\"pdf\": 2,\n\t\t\t\t\t\"zip\": 2\n\t\t\t\t}",
       "[\n\t\t\t\t\t\"pdf\",\n\t\t\t\t\t\"zip\"\n\t\t\t\t]", ""},
      {PolicyServer::Answer{200, kTwoMembers}, "{}", "[]", ""},
      {std::nullopt, "null", "[]", R"(msg="Error getting policy_file_types_actions")"},
      {PolicyServer::Answer{503, "{}"}, "null", "[]", R"(msg="Error getting policy_file_types_actions")"},
      {PolicyServer::Answer{200, "[1]"}, "null", "[]",
       R"(msg="Error Unmarshal 'policy/policy_file_types_actions" error=)"},
  };
  for (const Case& c : cases) {
    Logs logs;
    std::unique_ptr<PolicyServer> server;
    if (c.answer) {
      server = std::make_unique<PolicyServer>(Serving(c.answer->body, c.answer->status));
    } else {
      LoopbackUnreachable();
    }
    const std::string label = c.answer ? c.answer->body : "(unreachable)";
    EXPECT_EQ(transform::TransformJson("TexConfigurationTransform", logs.logger, "P", kScrubData, kNoTree),
              ScrubAnswer(c.web, c.list))
        << label;
    if (server) {
      EXPECT_EQ(server->requests(), 3) << label;  // one per profile, with or without the key
    }
    // p2 lacks file_types_web, so it is logged at info but still requested.
    EXPECT_EQ(logs.Count({"level=info", "caller=overrideScrubProfileFileTypes", "profile=p2",
                          R"(msg="profile doesn't contains file_types_web key")"}),
              1u)
        << label;
    if (!c.record.empty()) {
      EXPECT_EQ(logs.Count({"level=warn", "caller=generateFileTypesMap", c.record}), 3u) << label;
    }
    // Fetch failures are warnings only; no case may write an error.
    EXPECT_EQ(logs.Count({"level=error"}), 0u) << label;
  }
}

// Data that does not decode, or whose scrub_configuration is not an object, answers "P". Profiles
// of a wrong shape answer "default:P". Each case writes exactly one error record.
TEST(TexConfigurationTransform, AnswersParamOrTheDefaultOnBadShapes) {
  struct Case {
    std::string data;
    std::string want;
    std::string record;
  } cases[] = {
      {"[]", "P", R"(msg="Error Unmarshal current scrub_configuration scheme: )"},
      {"not json", "P", R"(msg="Error Unmarshal current scrub_configuration scheme: )"},
      {R"({"scrub_configuration": [1]})", "P", R"(msg="Error Unmarshal current scrub_configuration scheme: )"},
      {R"({"scrub_configuration": {"scrub_profiles": {"p": "text"}}})", "default:P", "error="},
      {R"({"scrub_configuration": {"scrub_profiles": null}})", "default:P", "error="},
      {R"({"scrub_configuration": {"scrub_ci_profiles": 3}})", "default:P", "error="},
      {R"({"scrub_configuration": {"scrub_ci_profiles": {"c": [1]}}})", "default:P", "error="},
  };
  for (const Case& c : cases) {
    Logs logs;
    // The service answers a valid empty policy, so any failure comes from the data's shape.
    PolicyServer server(Serving("{}"));
    EXPECT_EQ(transform::TransformJson("TexConfigurationTransform", logs.logger, "P", c.data, kNoTree), c.want)
        << c.data;
    EXPECT_EQ(logs.Count({"level=error", c.record}), 1u) << c.data;
  }
}

TEST(TexConfigurationTransform, WithoutProfilesAnswersTheConfigurationAlone) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"scrub_configuration": {}, "x": 1})", "{\n\t\"scrub_configuration\": {}\n}"},
      {R"({"x": {"scrub_profiles": {}}})", "{\n\t\"scrub_configuration\": null\n}"},
      {R"({"scrub_configuration": {"a": 1.50, "b": "\u003c"}})",
       "{\n\t\"scrub_configuration\": {\n\t\t\"a\": 1.5,\n\t\t\"b\": \"\\u003c\"\n\t}\n}"},
  };
  for (const Case& c : cases) {
    Logs logs;
    PolicyServer server(Serving("{}"));
    EXPECT_EQ(transform::TransformJson("TexConfigurationTransform", logs.logger, "P", c.data, kNoTree), c.want)
        << c.data;
    EXPECT_EQ(logs.Count({"level=warn", "caller=overrideFileTypes", R"(msg="can't get scrub_profiles")"}), 1u);
    EXPECT_EQ(logs.Count({"level=warn", "caller=overrideFileTypes", R"(msg="can't get scrub_ci_profiles")"}), 1u);
    EXPECT_EQ(server.requests(), 0);
  }
}

// Each top-level member becomes an object with description copied to NewDescription and
// is_supported copied to NewIsSupported. A member that is not an object gives nulls, and the key
// match is case-sensitive. Nested values are kept, with 2.0 written as 2. Input that is not an
// object gives "{}", and every call writes one info record.
TEST(ScrubFileTypes, CarriesTwoFieldsUnderNewNames) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"pdf": {"is_supported": true, "description": "PDF", "other": 1}, "x": 5})",
       "{\n\t\"pdf\": {\n\t\t\"NewDescription\": \"PDF\",\n\t\t\"NewIsSupported\": true\n\t},\n"
       "\t\"x\": {\n\t\t\"NewDescription\": null,\n\t\t\"NewIsSupported\": null\n\t}\n}"},
      {R"({"a": {"is_supported": {"k": [2.0]}, "Description": "case counts"}})",
       "{\n\t\"a\": {\n\t\t\"NewDescription\": null,\n\t\t\"NewIsSupported\": {\n\t\t\t\"k\": [\n\t\t\t\t2\n"
       "\t\t\t]\n\t\t}\n\t}\n}"},
      {"[1]", "{}"},
      {"not json", "{}"},
      {"null", "{}"},
  };
  for (const Case& c : cases) {
    Logs logs;
    EXPECT_EQ(transform::TransformJson("ScrubFileTypes", logs.logger, "P", c.data, kNoTree), c.want) << c.data;
    EXPECT_EQ(logs.Count({"level=info", R"(ScrubFileTypes="ScrubFileTypes transformation")"}), 1u);
  }
}

// The read-back transforms see what the flat transform writes.
TEST(FileTypeTransforms, ReadBackTheFlatObjectThatThePolicyRouteWrites) {
  // The database sits in a temporary product tree whose first and third paths both point at the
  // directory.
  testing_support::TempDir dir;
  const utils::ProductPaths paths{dir.path().string(), "", dir.path().string()};
  testing_support::WriteFile(dir.path() / "conf/vtp_file_types.json", R"({"data":{"simplified_tp_dc":{"data":{
    "file_types":[{"uid":"T","sub_file_types":[
      {"uid":"S1","extensions":["doc"],"meta_data":{"ft_id":12}},
      {"uid":"S2","extensions":["pdf"],"meta_data":{"ft_id":4}}]}]}}}})");
  Logs logs;
  const std::string policy =
      R"([{"uid":["T"],"action":{"commonAction":"InspectAndClean","sandbox":true}},
          {"uid":["T"],"action":{"commonAction":"Block"}}])";
  // Each request runs the flat transform on the policy, so the service answers with what that
  // transform writes. Merging InspectAndClean with Block on T yields Block without sandbox, so Av
  // marks "12" and "4" as block, and Te finds nothing sandboxed and answers "{}".
  PolicyServer server([&](const std::string&) {
    return PolicyServer::Answer{
        200, transform::TransformJson("TransformPolicyFileTypesToFlatJson", logs.logger, "", policy, paths)};
  });
  EXPECT_EQ(transform::TransformJson("AvFileTypesTransform", logs.logger, "P", R"({"4":{"archive":true}})", kNoTree),
            "{\n\t\"12\": {\n\t\t\"action\": \"block\",\n\t\t\"archive\": false,\n\t\t\"extensions\": []\n\t},\n"
            "\t\"4\": {\n\t\t\"action\": \"block\",\n\t\t\"archive\": true,\n\t\t\"extensions\": []\n\t}\n}");
  EXPECT_EQ(transform::TransformJson("TeGetEnabledFileTypes", logs.logger, "P", "", kNoTree), "{}");
  EXPECT_EQ(logs.Count({"level=error"}), 0u);
}

}  // namespace
