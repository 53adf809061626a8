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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/logger.h"

namespace {

// A listening socket on 127.0.0.1 at a port the kernel picks, with room for
// backlog connections; port receives the port.
int ListenOnLoopback(int backlog, int& port) {
  // sin_port is left at 0 so the kernel picks a free port; getsockname then reads the chosen port
  // back into addr.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // failure is recorded and fd is still returned.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  return fd;
}

// Answers every request with the bytes that respond picks for its target and
// closes the connection, so a test can send any status, header or broken
// body the service itself would never produce.
class CannedServer {
 public:
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns; early connections wait in the backlog of 16.
  explicit CannedServer(std::function<std::string(const std::string& target)> respond) : respond_(std::move(respond)) {
    fd_ = ListenOnLoopback(16, port_);
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting down the listening socket makes the blocked accept fail, so Run sees stopping_ and
  // returns and the join can finish.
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
      // A failed accept is retried until stopping_ is set.
      if (conn < 0) continue;
      std::string head;
      char buf[1024];
      // Reads up to the blank line that ends the head and ignores any body; a client that hangs up
      // early leaves whatever part of the head arrived.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      // The target is the text between the first two spaces of the request line: "GET /s/item
      // HTTP/1.1" gives "/s/item", and a head with no space gives an empty target.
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
      // Closing right after the answer is what cuts a body short: the client reaches end of stream
      // before Content-Length bytes have arrived.
      close(conn);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while Run reads it on the server thread.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards targets_, which the test thread reads while Run appends.
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

// Builds a whole response with a matching Content-Length and Connection: close; each extra header
// must end in CRLF, for example Answer(404, "") gives "HTTP/1.1 404 X\r\nContent-Length:
// 0\r\nConnection: close\r\n\r\n".
std::string Answer(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// A server that keeps connections open: each connection has a thread of its
// own that reads requests one after another and answers each with what
// respond picks, from the connection's number and the request's number on
// it (both from 0). An answer with close set ends the connection after it.
class KeptServer {
 public:
  // bytes are written exactly as given; empty bytes with close set mean the request is read and
  // the connection dropped without a single byte of answer.
  struct Reply {
    std::string bytes;
    bool close = false;
  };
  using Respond = std::function<Reply(size_t connection, size_t request, const std::string& target)>;

  explicit KeptServer(Respond respond) : respond_(std::move(respond)) {
    fd_ = ListenOnLoopback(64, port_);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Accepting stops first, so no new serving thread can start. Then, under the lock, every open
  // connection is shut down so that each Serve's blocked read returns and its thread can be
  // joined.
  ~KeptServer() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (const int conn : open_) shutdown(conn, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
    close(fd_);
  }

  int port() const { return port_; }
  // Counts every connection ever accepted, because serving_ keeps threads that have finished;
  // open_connections counts only those not yet closed.
  size_t connections() const {
    std::lock_guard lock(mu_);
    return serving_.size();
  }
  size_t open_connections() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Accept() {
    for (;;) {
      const int conn = accept(fd_, nullptr, nullptr);
      // accept fails once the destructor has shut the listening socket down.
      if (conn < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        close(conn);
        return;
      }
      open_.insert(conn);
      // n is taken before emplace_back adds this thread, so connections are numbered 0, 1, 2 in
      // the order they were accepted.
      serving_.emplace_back([this, conn, n = serving_.size()] { Serve(conn, n); });
    }
  }

  void Serve(int conn, size_t number) {
    std::string pending;
    char buf[1024];
    for (size_t request = 0;; ++request) {
      size_t end;
      // A head is split off at its blank line, and bytes after it stay in pending as the start of
      // the next request.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof(buf));
        // A read of 0 or an error means the client closed the connection or the destructor shut it
        // down.
        if (n <= 0) return Closed(conn);
        pending.append(buf, static_cast<size_t>(n));
      }
      const std::string head = pending.substr(0, end);
      // end + 4 also skips the CRLF CRLF.
      pending.erase(0, end + 4);
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      const Reply reply = respond_(number, request, target);
      for (size_t done = 0; done < reply.bytes.size();) {
        const ssize_t n = write(conn, reply.bytes.data() + done, reply.bytes.size() - done);
        if (n <= 0) return Closed(conn);
        done += static_cast<size_t>(n);
      }
      // Ends the connection after an answer marked close, even one with no bytes.
      if (reply.close) return Closed(conn);
    }
  }

  // Erasing and closing under mu_ keeps the destructor from shutting down a descriptor that this
  // thread has already closed.
  void Closed(int conn) {
    std::lock_guard lock(mu_);
    open_.erase(conn);
    close(conn);
  }

  Respond respond_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  // stopping_, open_, serving_ and targets_ are all guarded by mu_.
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::thread> serving_;
  std::vector<std::string> targets_;
};

// An answer that leaves the connection open.
std::string KeptAnswer(const std::string& body) {
  // There is no Connection header, so under HTTP/1.1 the client may reuse the connection once the
  // Content-Length bytes have been read.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class LoopbackClientTest : public testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<testing_support::CaptureSink>();
    // Debug level, so that debug records such as event=called are captured as well.
    utils::SetBaseLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
  }
  void TearDown() override {
    utils::SetBaseLogger(utils::Logger());
    // Resets the address this test installed.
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

// The value is the trimmed body of a 2xx answer that decodes as a single JSON value. A non-2xx
// status such as 404 or 500 gives no value, no error and no warning. An empty body, a default:
// marker or two values give no value and an Error Unmarshalling warning, but no error. A 2xx body
// cut short is an error with a got invalid response warning, while a cut 4xx body gives nothing.
// Redirects to the service's own absolute paths are followed, and a loop fails after 10 requests.
TEST_F(LoopbackClientTest, GetVexalItemAnswers) {
  struct Case {
    std::string name;
    std::string answer;  // for /s/item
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
      {"redirect to an absolute address", Answer(301, "", "Location: http://127.0.0.1:1/final\r\n"), std::nullopt, true,
       "msg=\"request failed\" error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case also answers /final with 7, so a followed redirect shows up both in the value and
    // in the request count.
    CannedServer server([&c](const std::string& target) { return target == "/final" ? Answer(200, "7") : c.answer; });
    utils::SetLoopbackAddress("127.0.0.1", server.port());
    // Counts the warnings already captured, so each case checks only its own.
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
      // The warning names the caller and the full request URL ahead of the case's own fields.
      EXPECT_NE(warnings.back().find("caller=GetVexalItem request=" + url + " " + c.warning), std::string::npos)
          << warnings.back();
    }
    // The first request always goes to /section/item.
    EXPECT_EQ(server.targets().front(), "/s/item");
    EXPECT_EQ(server.targets().size(), c.requests);
  }
}

TEST_F(LoopbackClientTest, SectionAndItemGoIntoThePathUnchanged) {
  CannedServer server([](const std::string&) { return Answer(200, "1"); });
  utils::SetLoopbackAddress("127.0.0.1", server.port());
  // An empty section still adds its slash, so the path becomes //diag; item text containing ? and
  // = passes through unescaped.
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

// Calls read the installed address without a lock while another install
// replaces it: each call asks one of the two servers whole, never a mix.
TEST_F(LoopbackClientTest, AddressReplacedWhileCallsRun) {
  CannedServer first([](const std::string&) { return KeptAnswer("1"); });
  CannedServer second([](const std::string&) { return KeptAnswer("2"); });
  utils::SetLoopbackAddress("127.0.0.1", first.port());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!done) {
        const auto [value, err] = utils::GetVexalItem("policy", "k");
        // Any error, missing value, or value other than the two servers' answers counts as bad.
        if (err || !value || (*value != "1" && *value != "2")) ++bad;
      }
    });
  }
  // Odd i installs first and even i installs second; i ends at 49, so first is installed last,
  // which the final call checks.
  for (int i = 0; i < 50; ++i) utils::SetLoopbackAddress("127.0.0.1", (i % 2 ? first : second).port());
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(utils::GetVexalItem("policy", "k").value, "1");
}

TEST_F(LoopbackClientTest, NothingListening) {
  // FreePort gives a port with no listener here, so the request cannot connect.
  utils::SetLoopbackAddress("127.0.0.1", testing_support::FreePort());
  auto [value, err] = utils::GetVexalItem("policy", "x");
  EXPECT_FALSE(value);
  EXPECT_TRUE(err);
  // The failed request writes exactly one warning.
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find("msg=\"request failed\""), std::string::npos) << Warnings()[0];

  // The boolean read takes an unanswered request as plain false.
  auto [flag, flag_err] = utils::GetVexalBoolItem("policy", "x");
  EXPECT_FALSE(flag);
  EXPECT_FALSE(flag_err) << flag_err.message();
}

// Only the JSON literals true, false and null decode, with null read as false. A quoted string, a
// number, a default: marker or a non-2xx status each give false with an error.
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
    // Every case sends exactly one request, to /section/item.
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/policy/profile_te_enabled"}));
  }
}

TEST_F(LoopbackClientTest, OneConnectionServesManyRequests) {
  KeptServer server([](size_t, size_t request, const std::string&) {
    return KeptServer::Reply{KeptAnswer(std::to_string(request))};
  });
  utils::SetLoopbackAddress("127.0.0.1", server.port());
  // Each answer carries its request number on the connection, so getting value i back shows that
  // the i-th call reused that one connection.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(utils::GetVexalItem("policy", "k").value, std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_TRUE(Warnings().empty());
}

// A kept connection that the service closed fails before any byte of the
// answer arrives: the request goes again on a new connection and succeeds.
// Once the answer has begun, a failure is the request's, and it is sent once.
TEST_F(LoopbackClientTest, RetriesOnANewConnectionOnlyWhenNoByteArrived) {
  // In the closed after reading the request case, the server takes the second request and hangs up
  // before sending any byte, so the client sends it again on a second connection and the target
  // appears twice. When the connection is cut mid head or mid body, bytes had already arrived, so
  // there is no retry and the call fails with one warning.
  struct Case {
    std::string name;
    bool close_after_first;    // the server closes the connection while it is kept
    KeptServer::Reply second;  // otherwise the kept connection's second answer
    std::optional<std::string> value;
    std::string warning;
    std::vector<std::string> targets;
    size_t connections;
  } cases[] = {
      {"closed while kept", true, {}, "1", "", {"/policy/first", "/policy/second"}, 2},
      {"closed after reading the request",
       false,
       {"", true},
       "1",
       "",
       {"/policy/first", "/policy/second", "/policy/second"},
       2},
      {"closed mid head",
       false,
       {"HTTP/1.1 2", true},
       std::nullopt,
       "msg=\"request failed\"",
       {"/policy/first", "/policy/second"},
       1},
      {"closed mid body",
       false,
       {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n1", true},
       std::nullopt,
       "msg=\"got invalid response\"",
       {"/policy/first", "/policy/second"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptServer server([&c](size_t, size_t request, const std::string&) {
      // Request 0 on every connection answers 1, so a second request that was retried on a fresh
      // connection also yields 1.
      return request == 0 ? KeptServer::Reply{KeptAnswer("1"), c.close_after_first} : c.second;
    });
    utils::SetLoopbackAddress("127.0.0.1", server.port());
    ASSERT_EQ(utils::GetVexalItem("policy", "first").value, "1");
    if (c.close_after_first) {
      // Waits until the server has actually closed the kept connection, so the next call finds it
      // stale instead of racing the close.
      ASSERT_TRUE(testing_support::WaitFor([&] { return server.open_connections() == 0; }));
    }
    const size_t before = Warnings().size();

    auto [value, err] = utils::GetVexalItem("policy", "second");

    EXPECT_EQ(value, c.value);
    // An error is expected exactly when a warning is expected.
    EXPECT_EQ(static_cast<bool>(err), !c.warning.empty()) << err.message();
    const auto warnings = Warnings();
    if (c.warning.empty()) {
      EXPECT_EQ(warnings.size(), before);
    } else {
      ASSERT_EQ(warnings.size(), before + 1);
      EXPECT_NE(warnings.back().find(c.warning), std::string::npos) << warnings.back();
    }
    EXPECT_EQ(server.targets(), c.targets);
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// Many threads share the kept connections; each gets its own answer, and
// what stays open between bursts is bounded.
TEST_F(LoopbackClientTest, ConnectionsAreSharedAndBounded) {
  KeptServer server(
      [](size_t, size_t, const std::string& target) { return KeptServer::Reply{KeptAnswer("\"" + target + "\"")}; });
  utils::SetLoopbackAddress("127.0.0.1", server.port());
  // Three times kLoopbackIdleConnections threads, so more requests run at once than connections
  // may stay open afterwards.
  constexpr int kThreads = 3 * static_cast<int>(utils::kLoopbackIdleConnections);
  constexpr int kPerThread = 30;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string item = std::to_string(t) + "-" + std::to_string(i);
        // Each answer echoes its own target, so a reply given to the wrong thread on a shared
        // connection shows up as a wrong value.
        if (utils::GetVexalItem("policy", item).value != "\"/policy/" + item + "\"") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.targets().size(), static_cast<size_t>(kThreads * kPerThread));
  // Fewer connections than a quarter of the requests shows that connections were reused rather
  // than opened per call.
  EXPECT_LT(server.connections(), static_cast<size_t>(kThreads * kPerThread / 4));
  // After the burst, connections beyond kLoopbackIdleConnections are closed; WaitFor allows time
  // for those closes to reach the server.
  EXPECT_TRUE(testing_support::WaitFor([&] { return server.open_connections() <= utils::kLoopbackIdleConnections; }))
      << server.open_connections();
  EXPECT_TRUE(Warnings().empty());
}

}  // namespace
