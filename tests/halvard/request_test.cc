// Requests read off a connection's bytes: what arrives in one piece and
// what arrives a byte at a time read the same, and refusals come where the
// bytes call for them.

#include "halvard/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
