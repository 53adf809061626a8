#include "utils/loopback_client.h"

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
#include <vector>

#include "tests/support/test_support.h"
#include "utils/logger.h"

namespace {

// Answers every request with the bytes that respond picks for its target and
// closes the connection, so a test can send any status, header or broken
// body the service itself would never produce.
class CannedServer {
 public:
  explicit CannedServer(std::function<std::string(const std::string& target)> respond)
      : respond_(std::move(respond)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CannedServer() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Run() {
    while (!stopping_) {
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      const std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      const std::string answer = respond_(target);
      size_t done = 0;
      while (done < answer.size()) {
        const ssize_t n = write(conn, answer.data() + done, answer.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(conn);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

std::string Answer(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}


class LoopbackClientTest : public testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<testing_support::CaptureSink>();
    utils::SetBaseLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
  }
  void TearDown() override {
    utils::SetBaseLogger(utils::Logger());
    utils::SetLoopbackAddress("", 0);
  }

  // The records logged at warn.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      if (line.find("level=warn") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<testing_support::CaptureSink> sink_;
};

TEST_F(LoopbackClientTest, GetVexalItemAnswers) {
  struct Case {
    std::string name;
    std::string answer;                  // for /s/item
    std::optional<std::string> value;
    bool error;
    std::string warning;  // "" for none
    size_t requests = 1;  // how many the server got
  } cases[] = {
      {"object and newline", Answer(200, "{\"a\":1}\n"), "{\"a\":1}", false, ""},
      {"space kept inside", Answer(201, " \t[1, 2]\r\n"), "[1, 2]", false, ""},
      {"404 empty", Answer(404, ""), std::nullopt, false, ""},
      {"500 with JSON", Answer(500, "true"), std::nullopt, false, ""},
      {"204 empty", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", std::nullopt, false,
       "msg=\"Error Unmarshalling\" content= error="},
      {"default marker", Answer(200, "default:abc"), std::nullopt, false,
       "msg=\"Error Unmarshalling\" content=default:abc error="},
      {"two values", Answer(200, "{} {}"), std::nullopt, false, "msg=\"Error Unmarshalling\""},
      {"body cut short after 2xx", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\"", std::nullopt, true,
       "msg=\"got invalid response\""},
      {"body cut short after 4xx", "HTTP/1.1 404 X\r\nContent-Length: 50\r\n\r\nnot", std::nullopt, false, ""},
      {"redirect followed", Answer(301, "moved", "Location: /final\r\n"), "7", false, "", 2},
      {"redirect loop", Answer(302, "", "Location: /s/item\r\n"), std::nullopt, true,
       "msg=\"request failed\" error=", 10},
      // The service only redirects to its own paths; anything else is not followed.
      {"redirect to a relative path", Answer(301, "", "Location: final\r\n"), std::nullopt, true,
       "msg=\"request failed\" error="},
      {"redirect to an absolute address", Answer(301, "", "Location: http://127.0.0.1:1/final\r\n"), std::nullopt,
       true, "msg=\"request failed\" error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server([&c](const std::string& target) {
      return target == "/final" ? Answer(200, "7") : c.answer;
    });
    utils::SetLoopbackAddress("127.0.0.1", server.port());
    const size_t before = Warnings().size();

    auto [value, err] = utils::GetVexalItem("s", "item");

    EXPECT_EQ(value, c.value);
    EXPECT_EQ(static_cast<bool>(err), c.error) << err.message();
    const auto warnings = Warnings();
    if (c.warning.empty()) {
      EXPECT_EQ(warnings.size(), before);
    } else {
      ASSERT_EQ(warnings.size(), before + 1);
      const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/s/item";
      EXPECT_NE(warnings.back().find("caller=GetVexalItem request=" + url + " " + c.warning), std::string::npos)
          << warnings.back();
    }
    EXPECT_EQ(server.targets().front(), "/s/item");
    EXPECT_EQ(server.targets().size(), c.requests);
  }
}

TEST_F(LoopbackClientTest, SectionAndItemGoIntoThePathUnchanged) {
  CannedServer server([](const std::string&) { return Answer(200, "1"); });
  utils::SetLoopbackAddress("127.0.0.1", server.port());
  EXPECT_EQ(utils::GetVexalItem("", "diag").value, "1");
  EXPECT_EQ(utils::GetVexalItem("policy", "a?b=1").value, "1");
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"//diag", "/policy/a?b=1"}));
  const auto lines = sink_->Lines();
  ASSERT_FALSE(lines.empty());
  // The record names the address as asked for, the empty section kept.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "//diag";
  EXPECT_NE(lines.front().find(url), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("level=debug"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("event=called"), std::string::npos) << lines.front();
}

TEST_F(LoopbackClientTest, NothingListening) {
  utils::SetLoopbackAddress("127.0.0.1", testing_support::FreePort());
  auto [value, err] = utils::GetVexalItem("policy", "x");
  EXPECT_FALSE(value);
  EXPECT_TRUE(err);
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find("msg=\"request failed\""), std::string::npos) << Warnings()[0];

  // The boolean read takes an unanswered request as plain false.
  auto [flag, flag_err] = utils::GetVexalBoolItem("policy", "x");
  EXPECT_FALSE(flag);
  EXPECT_FALSE(flag_err) << flag_err.message();
}

TEST_F(LoopbackClientTest, GetVexalBoolItem) {
  struct Case {
    std::string answer;
    bool value;
    bool error;
  } cases[] = {
      {Answer(200, "true"), true, false},
      {Answer(200, " false\n"), false, false},
      {Answer(200, "null"), false, false},
      {Answer(200, "\"true\""), false, true},
      {Answer(200, "1"), false, true},
      {Answer(200, "default:true"), false, true},
      {Answer(404, "true"), false, true},
      // A body that breaks off is a failed request, not a decoding error.
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ntr", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CannedServer server([&c](const std::string&) { return c.answer; });
    utils::SetLoopbackAddress("127.0.0.1", server.port());
    auto [value, err] = utils::GetVexalBoolItem("policy", "profile_te_enabled");
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(static_cast<bool>(err), c.error) << err.message();
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/policy/profile_te_enabled"}));
  }
}

}  // namespace
