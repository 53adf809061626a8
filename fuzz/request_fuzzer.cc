// Input: the bytes a client sends on one connection, arriving in pieces
// whose size the first input byte chooses. Reads every request the way a
// connection does and checks that reading never throws, that a refusal is
// 400 or 431 with a body and ends the reading, that no byte is taken twice,
// and that a decoded request has a method and is no longer than what was
// sent.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "halvard/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Pieces of 1 to 256 bytes: requests split anywhere, one byte at a time included.
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  halvard::RequestReader reader;
  std::string pending;  // what arrived and was not taken yet, as a connection's buffer
  size_t arrived = 0;
  size_t requests = 0;
  while (true) {
    halvard::RequestReader::State state = halvard::RequestReader::State::kNeedMore;
    if (!pending.empty()) {
      const size_t used = reader.Feed(boost::asio::buffer(pending), state);
      FUZZ_CHECK(used <= pending.size());
      pending.erase(0, used);
    }
    using State = halvard::RequestReader::State;
    if (state == State::kRefused) {
      const int status = reader.refusal().status;
      FUZZ_CHECK(status == 400 || status == 431);
      FUZZ_CHECK(!reader.refusal().body.empty());
      return 0;
    }
    if (state == State::kDone) {
      const halvard::DecodedRequest& got = reader.request();
      FUZZ_CHECK(!got.request.method.empty());
      FUZZ_CHECK(got.request.path.size() + got.raw_query.size() <= input.size());
      ++requests;
      FUZZ_CHECK(requests <= input.size());
      reader.Next();
      continue;
    }
    if (state == State::kContinue) continue;
    // More bytes, as the next read would bring them.
    if (arrived == input.size()) return 0;
    const size_t n = std::min(piece, input.size() - arrived);
    pending.append(input.substr(arrived, n));
    arrived += n;
  }
}
