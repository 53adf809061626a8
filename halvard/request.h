#pragma once

// Requests read off a connection's bytes, apart from any socket: the server
// hands the bytes that arrive to a RequestReader, which answers when a
// request is whole (or why it is refused), and decodes its head into the
// service's view of it (utils::HttpRequest). Pure: no I/O, no lock, no
// record; one reader per connection, used by one thread at a time.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "utils/http.h"

namespace halvard {

// Request line and headers together; past it the answer is 431.
inline constexpr std::uint32_t kHeaderLimitBytes = 1 << 20;

// An answer that refuses a request; the connection ends with it.
struct Refusal {
  int status = 400;
  std::string body;
};

// One request as the routes see it, with what its answer's framing needs.
struct DecodedRequest {
  utils::HttpRequest request;
  std::string raw_query;   // as sent, for the query a redirect keeps
  bool keep_alive = true;  // the client keeps the connection after the answer
  bool head = false;       // HEAD: the answer's headers without its body
};

// A request body is read and dropped as it arrives: no route reads one, and
// reading it whole keeps the next request on the connection in step.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::beast::buffer_bytes(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

// A request as parsed, its head whole; its body is never kept.
using ParsedRequest = boost::beast::http::request<DiscardBody>;

// A parsed request as the routes see it: the target's path and query
// parameters decoded (an absolute-form target served by its path), or a
// refusal when its body's framing is unknown (a transfer coding other than
// exactly "chunked").
std::variant<DecodedRequest, Refusal> DecodeRequest(const ParsedRequest& head);

// Reads the requests of one connection, one after the other, from the bytes
// that arrive for it.
class RequestReader {
 public:
  enum class State {
    kNeedMore,  // the request is not whole yet: more bytes, please
    kContinue,  // the head is read and the client waits for leave to send its body ("100 Continue")
    kDone,      // a whole request: request(), then Next()
    kRefused,   // refusal(); nothing more is read on the connection
  };

  RequestReader() { Next(); }

  // Takes what it can of bytes and answers how many it took; the rest
  // belongs to a later request and is offered again after Next(). A head
  // whose parts do not fit (past kHeaderLimitBytes, or one field of 64 KiB)
  // is refused 431; what the parser cannot make out, 400. Throws only when
  // memory runs out.
  std::size_t Feed(boost::asio::const_buffer bytes, State& state);
  // Ready for the connection's next request.
  void Next();

  DecodedRequest& request() { return decoded_; }
  const Refusal& refusal() const { return refusal_; }

 private:
  void Refuse(int status, std::string body, State& state);

  std::optional<boost::beast::http::request_parser<DiscardBody>> parser_;
  bool head_read_ = false;
  DecodedRequest decoded_;
  Refusal refusal_;
};

}  // namespace halvard
