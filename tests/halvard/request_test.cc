// Requests read off a connection's bytes: what arrives in one piece and
// what arrives a byte at a time read the same, and refusals come where the
// bytes call for them; and the bound on the records clients can cause.

#include "halvard/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "halvard/record_limiter.h"
#include "tests/support/test_support.h"

namespace {

using State = halvard::RequestReader::State;

// What reading bytes, handed over in pieces of piece bytes, came to: one
// line per request ("<method> <path> <params> <keep-alive>", "continue"
// where the client waits for leave) and the refusal that ended it, if any.
std::vector<std::string> ReadAll(const std::string& bytes, size_t piece) {
  halvard::RequestReader reader;
  std::vector<std::string> out;
  std::string pending;
  size_t arrived = 0;
  for (;;) {
    State state = State::kNeedMore;
    if (!pending.empty()) pending.erase(0, reader.Feed(boost::asio::buffer(pending), state));
    if (state == State::kRefused) {
      out.push_back("refused " + std::to_string(reader.refusal().status));
      return out;
    }
    if (state == State::kContinue) {
      out.push_back("continue");
      continue;
    }
    if (state == State::kDone) {
      const auto& got = reader.request();
      std::string line = got.request.method + " " + got.request.path;
      for (const auto& [name, value] : got.request.params) line += " " + name + "=" + value;
      line += got.keep_alive ? " keep" : " close";
      if (got.head) line += " head";
      out.push_back(line);
      reader.Next();
      continue;
    }
    if (arrived == bytes.size()) return out;
    const size_t n = std::min(piece, bytes.size() - arrived);
    pending.append(bytes, arrived, n);
    arrived += n;
  }
}

TEST(RequestReader, ReadsTheSameInAnyPieces) {
  struct Case {
    std::string name, bytes;
    std::vector<std::string> read;
  } cases[] = {
      {"pipelined, escapes decoded",
       "GET /policy/a%20b?profile_id=1&x=%zz+y&&k HTTP/1.1\r\nHost: x\r\n\r\nHEAD /mode HTTP/1.0\r\n\r\n",
       {"GET /policy/a b k= profile_id=1 x=%zz y keep", "HEAD /mode close head"}},
      {"bodies dropped",
       "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcPUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\nGET /c HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"POST /a keep", "PUT /b keep", "GET /c close"}},
      {"leave to send a body",
       "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       {"continue", "POST /a keep"}},
      {"absolute form", "GET http://h:1?q=2 HTTP/1.1\r\n\r\n", {"GET / q=2 keep"}},
      {"unknown framing",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {"refused 400"}},
      {"not HTTP", "GET /a HTTP/1.1\r\n\r\nHELLO\r\n\r\n", {"GET /a keep", "refused 400"}},
      {"head past the limit", "GET /a?" + std::string(halvard::kHeaderLimitBytes, 'q'), {"refused 431"}},
      {"a field of 64 KiB", "GET /a HTTP/1.1\r\nX: " + std::string(64 * 1024, 'v') + "\r\n\r\n", {"refused 431"}},
      {"a field name of 64 KiB", "GET /a HTTP/1.1\r\n" + std::string(64 * 1024, 'n') + ": v\r\n\r\n", {"refused 431"}},
      {"a field just short of that",
       "GET /a HTTP/1.1\r\nX: " + std::string(60 * 1024, 'v') + "\r\n\r\n",
       {"GET /a keep"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(c.bytes, c.bytes.size()), c.read) << c.name;
    // Pieces of one and of seven bytes split every line and every body.
    if (c.bytes.size() < 4096) {
      EXPECT_EQ(ReadAll(c.bytes, 1), c.read) << c.name << ", a byte at a time";
    }
    EXPECT_EQ(ReadAll(c.bytes, 7), c.read) << c.name << ", in pieces of 7";
  }
}

}  // namespace

namespace {

// Records that clients can cause: at most the bound in any second, and the
// ones left out counted in the next record written.
TEST(RecordLimiter, BoundsRecordsPerSecondAndCountsTheRest) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  halvard::RecordLimiter limiter([&] { return now; });
  auto sink = std::make_shared<testing_support::CaptureSink>();
  const utils::Logger logger(sink, utils::LogLevel::kInfo);
  for (int i = 0; i < 1000; ++i)
    limiter.Log(logger, utils::LogLevel::kError, "connection failed: " + std::to_string(i));
  EXPECT_EQ(sink->Lines().size(), halvard::RecordLimiter::kPerSecond);
  EXPECT_NE(sink->Lines().back().find("level=error"), std::string::npos);
  now += std::chrono::milliseconds(1500);
  limiter.Log(logger, utils::LogLevel::kWarn, "connection closed");
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), halvard::RecordLimiter::kPerSecond + 2);
  EXPECT_NE(lines[lines.size() - 2].find("event=\"990 more records of connection failures were not written\""),
            std::string::npos)
      << lines[lines.size() - 2];
  EXPECT_NE(lines.back().find("level=warn"), std::string::npos);
  EXPECT_NE(lines.back().find("event=\"connection closed\""), std::string::npos);
}

}  // namespace
