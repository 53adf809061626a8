#include "halvard/request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace halvard {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; with plus_is_space, '+' is a blank (query
// parameters). A '%' without two hex digits stays as it is.
std::string Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

void ParseQuery(std::string_view query, std::multimap<std::string, std::string>& params) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    params.emplace(Unescape(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true));
  }
}

// An absolute-form target ("http://host:port/path?query") names the resource
// by its path and query; the origin-form part is served as if sent alone.
// Other forms are left as they are.
std::string OriginForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(target);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target.front())) return std::string(target);
  for (char c : target.substr(0, sep)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::string(target);
  }
  const size_t rest = target.find_first_of("/?", sep + 3);
  if (rest == std::string_view::npos) return "/";
  if (target[rest] == '?') return "/" + std::string(target.substr(rest));
  return std::string(target.substr(rest));
}

// A body is framed by its length or by the chunked coding alone: any other
// transfer coding (or chunked after another) leaves the body's end unknown,
// so the request cannot be read in step and the connection is closed.
bool FramingKnown(const ParsedRequest& head) {
  size_t codings = 0;
  bool chunked = false;
  const auto range = head.equal_range(http::field::transfer_encoding);
  for (auto field = range.first; field != range.second; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      ++codings;
      chunked = beast::iequals(item, "chunked");
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

constexpr char kBadRequest[] = "400 Bad Request";
constexpr char kHeaderTooLarge[] = "431 Request Header Fields Too Large";

}  // namespace

std::variant<DecodedRequest, Refusal> DecodeRequest(const ParsedRequest& head) {
  if (!FramingKnown(head)) return Refusal{400, kBadRequest};
  DecodedRequest out;
  out.keep_alive = head.keep_alive();
  out.head = head.method() == http::verb::head;
  out.request.method = std::string(head.method_string());
  const std::string target = OriginForm(head.target());
  const size_t q = target.find('?');
  out.request.path = Unescape(std::string_view(target).substr(0, q), false);
  if (q != std::string::npos) {
    out.raw_query = target.substr(q + 1);
    ParseQuery(out.raw_query, out.request.params);
  }
  return out;
}

void RequestReader::Next() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimitBytes);
  parser_->body_limit(boost::none);
  head_read_ = false;
  decoded_ = {};
}

void RequestReader::Refuse(int status, std::string body, State& state) {
  refusal_ = {status, std::move(body)};
  state = State::kRefused;
}

std::size_t RequestReader::Feed(boost::asio::const_buffer bytes, State& state) {
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      state = State::kNeedMore;
      return used;
    }
    beast::error_code ec;
    std::size_t n = 0;
    try {
      n = parser_->put(bytes + used, ec);
    } catch (const std::length_error&) {
      // One header field past what a field can hold (64 KiB): too large,
      // as a head past the limit is.
      Refuse(431, kHeaderTooLarge, state);
      return used;
    }
    used += n;
    if (ec == http::error::need_more) {
      state = State::kNeedMore;
      return used;
    }
    if (ec == http::error::header_limit) {
      Refuse(431, kHeaderTooLarge, state);
      return used;
    }
    if (ec) {
      Refuse(400, kBadRequest, state);
      return used;
    }
    if (!head_read_ && parser_->is_header_done()) {
      head_read_ = true;
      auto decoded = DecodeRequest(parser_->get());
      if (auto* refusal = std::get_if<Refusal>(&decoded)) {
        refusal_ = std::move(*refusal);
        state = State::kRefused;
        return used;
      }
      decoded_ = std::move(std::get<DecodedRequest>(decoded));
      // The body, whatever its size, is read and dropped in as few steps as
      // the bytes at hand allow.
      parser_->eager(true);
      // A client that asked leave to send its body would otherwise wait out
      // its own timer (curl: a second) before sending it.
      const auto& head = parser_->get();
      if (!parser_->is_done() && head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
        state = State::kContinue;
        return used;
      }
    }
    if (parser_->is_done()) {
      state = State::kDone;
      return used;
    }
    if (n == 0) {
      state = State::kNeedMore;
      return used;
    }
  }
}

}  // namespace halvard
