#include "utils/loopback_client.h"

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "utils/json_decode.h"
#include "utils/logger.h"

namespace utils {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The service redirects a request at most once, to its clean path, so a
// chain this long can only be a loop.
constexpr int kMaxRedirects = 10;

// An installed address, never changed once published.
struct Address {
  std::string ip;
  std::string port_text;  // the port in decimal
  std::string url_base;   // "http://<ip>:<port>"
};

// Read by every call without a lock. Start-up installs the address once and
// tests a few times, so the ones replaced are kept rather than freed under a
// reader that may still hold one; they are never more than the installs.
std::atomic<const Address*> installed_address{nullptr};
std::mutex retired_mu;  // installs only

std::vector<std::unique_ptr<const Address>>& RetiredAddresses() {
  static auto* const retired = new std::vector<std::unique_ptr<const Address>>();
  return *retired;
}

const Address& CurrentAddress() {
  static const Address kNone{"", "0", "http://:0"};
  const Address* address = installed_address.load(std::memory_order_acquire);
  return address != nullptr ? *address : kNone;
}

std::string ItemPath(std::string_view section, std::string_view item) {
  std::string path = "/";
  path += section;
  path += '/';
  path += item;
  return path;
}

// Whether text is exactly one JSON value, white space around it allowed.
Error CheckSingleValue(std::string_view text) {
  JsonReader reader(text, JsonInput::kWhole);
  for (;;) {
    switch (reader.Next()) {
      case JsonReader::Token::kError:
        return reader.error();
      case JsonReader::Token::kEnd:
        return {};
      default:
        break;
    }
  }
}

std::string_view TrimJsonSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Where a request goes: host, port and the target (path and query).
struct Hop {
  std::string host;
  std::string port;
  std::string target;
};

// The next hop of a redirect from hop. Only the service itself is asked,
// and its router redirects to a clean path on the same address only; any
// other Location means the answer came from something else, so it is not
// followed.
std::optional<Hop> Follow(const Hop& hop, std::string_view location) {
  if (!location.starts_with('/')) return std::nullopt;
  return Hop{hop.host, hop.port, std::string(location)};
}

// The kept connections' sockets outlive any one call, so they belong to one
// context of their own. Only blocking operations run on them, which need no
// thread running the context. Never destroyed: a kept socket may still sit
// in the pool when the process exits.
asio::io_context& SocketContext() {
  static asio::io_context* const context = new asio::io_context();
  return *context;
}

// A connection to one address, between the service's answers.
struct Connection {
  Connection(std::string connected_host, std::string connected_port)
      : socket(SocketContext()), host(std::move(connected_host)), port(std::move(connected_port)) {}

  tcp::socket socket;
  std::string host;
  std::string port;
};

// Idle connections kept for the next calls. Calls take and return them
// without a lock: a slot is emptied by exchange, so one caller alone gets
// what it held, and one that finds every slot taken closes its connection.
std::array<std::atomic<Connection*>, kLoopbackIdleConnections> idle_connections{};

thread_local uint64_t unanswered_calls = 0;

std::unique_ptr<Connection> TakeIdle(const Hop& hop) {
  for (auto& slot : idle_connections) {
    std::unique_ptr<Connection> conn(slot.exchange(nullptr, std::memory_order_acquire));
    if (!conn) continue;
    if (conn->host == hop.host && conn->port == hop.port) return conn;
    // Kept for an address that is no longer asked for: closed here.
  }
  return nullptr;
}

void KeepIdle(std::unique_ptr<Connection> conn) {
  for (auto& slot : idle_connections) {
    Connection* empty = nullptr;
    if (slot.compare_exchange_strong(empty, conn.get(), std::memory_order_release, std::memory_order_relaxed)) {
      conn.release();
      return;
    }
  }
}

std::unique_ptr<Connection> Dial(const Hop& hop, std::string& error) {
  beast::error_code ec;
  tcp::resolver resolver(SocketContext());
  const auto endpoints = resolver.resolve(hop.host, hop.port, ec);
  if (ec) {
    error = "dial tcp " + hop.host + ":" + hop.port + ": " + ec.message();
    return nullptr;
  }
  auto conn = std::make_unique<Connection>(hop.host, hop.port);
  asio::connect(conn->socket, endpoints, ec);
  if (ec) {
    error = "dial tcp " + hop.host + ":" + hop.port + ": connect: " + ec.message();
    return nullptr;
  }
  conn->socket.set_option(tcp::no_delay(true), ec);
  return conn;
}

struct Exchange {
  std::optional<int> status;  // the final answer's, once its head arrived
  std::string body;
  std::string error;  // empty when the whole answer arrived
};

// What one request on one connection came to.
enum class Outcome {
  kAnswered,  // the head arrived; the answer is in out
  kRedirect,  // the head of a redirect with a Location arrived
  kFailed,    // out.error says why
  kUnheard,   // failed before any byte of the answer arrived
};

struct Attempt {
  Outcome outcome = Outcome::kFailed;
  std::string location;
};

// One GET on conn. A connection is handed back to the pool only after its
// whole answer was read and the service left it open, so what the next call
// reads there begins with its own answer.
Attempt Send(std::unique_ptr<Connection> conn, const Hop& hop, Exchange& out) {
  http::request<http::empty_body> req(http::verb::get, hop.target, 11);
  const bool default_port = hop.port == "80";
  const bool v6 = hop.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + hop.host + "]" : hop.host;
  req.set(http::field::host, default_port ? host : host + ":" + hop.port);
  beast::error_code ec;
  http::write(conn->socket, req, ec);
  if (ec) {
    out.error = ec.message();
    return {Outcome::kUnheard, {}};
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read_header(conn->socket, buffer, parser, ec);
  if (ec) {
    out.error = ec.message();
    const bool unheard = !parser.got_some() && buffer.size() == 0;
    return {unheard ? Outcome::kUnheard : Outcome::kFailed, {}};
  }
  const int status = static_cast<int>(parser.get().result_int());
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  const auto location = parser.get().find(http::field::location);
  if (redirect && location != parser.get().end()) {
    // The redirect's body is not read, so its connection is not kept.
    return {Outcome::kRedirect, std::string(location->value())};
  }
  out.status = status;
  // Only a 2xx body is read; the others are not used, nor their connection.
  if (status < 200 || status > 299) return {Outcome::kAnswered, {}};
  http::read(conn->socket, buffer, parser, ec);
  if (ec) {
    out.error = ec == http::error::partial_message ? "unexpected EOF" : ec.message();
    return {Outcome::kAnswered, {}};
  }
  const bool reusable = parser.get().keep_alive() && buffer.size() == 0;
  out.body = std::move(parser.get().body());
  if (reusable) KeepIdle(std::move(conn));
  return {Outcome::kAnswered, {}};
}

// One GET, following redirects; no time limit anywhere. A kept connection
// that the service has closed meanwhile fails before any byte of the answer
// arrives; only then is the request sent again, once, on a new connection:
// an answer that had begun may have done its work, and is not asked twice.
Exchange Get(Hop hop) {
  Exchange out;
  if (hop.host.empty()) {
    out.error = "http: no Host in request URL";
    return out;
  }
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<Connection> conn = TakeIdle(hop);
    const bool kept = conn != nullptr;
    if (!kept && !(conn = Dial(hop, out.error))) return out;
    Attempt attempt = Send(std::move(conn), hop, out);
    if (attempt.outcome == Outcome::kUnheard && kept) {
      out.error.clear();
      if (!(conn = Dial(hop, out.error))) return out;
      attempt = Send(std::move(conn), hop, out);
    }
    if (attempt.outcome != Outcome::kRedirect) return out;
    if (redirects + 1 >= kMaxRedirects) {
      out.error = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
      return out;
    }
    auto next = Follow(hop, attempt.location);
    if (!next) {
      out.error = "redirect to \"" + attempt.location + "\" not followed";
      return out;
    }
    hop = std::move(*next);
  }
}

}  // namespace

void SetLoopbackAddress(std::string ip_address, int32_t port) {
  auto address = std::make_unique<Address>();
  address->ip = std::move(ip_address);
  address->port_text = std::to_string(port);
  address->url_base = "http://" + address->ip + ":" + address->port_text;
  std::lock_guard lock(retired_mu);
  const Address* old = installed_address.exchange(address.release(), std::memory_order_acq_rel);
  if (old != nullptr) RetiredAddresses().emplace_back(old);
}

Result<std::optional<std::string>> GetVexalItem(std::string_view section, std::string_view item) {
  const Address& address = CurrentAddress();
  std::string path = ItemPath(section, item);
  const std::string url = address.url_base + path;
  // The logger is made when a record is written: most calls write none.
  const auto log = [] { return GetLogger("GetVexalItem"); };
  if (BaseLogger().Enabled(LogLevel::kDebug)) log().Debug("request", url, "event", "called");

  Exchange got = Get(Hop{address.ip, address.port_text, std::move(path)});
  const std::optional<int>& status = got.status;
  std::string& body = got.body;

  const bool success_status = status && *status >= 200 && *status <= 299;
  if (!status || *status >= 500 || !got.error.empty()) ++unanswered_calls;
  if (status && !success_status) return {};
  if (!got.error.empty()) {
    Error err("Get \"" + url + "\": " + got.error);
    if (status) {
      log().Warn("request", url, "msg", "got invalid response");
    } else {
      log().Warn("request", url, "msg", "request failed", "error", err);
    }
    return {std::nullopt, std::move(err)};
  }
  if (Error err = CheckSingleValue(body)) {
    log().Warn("request", url, "msg", "Error Unmarshalling", "content", body, "error", err);
    return {};
  }
  return {std::string(TrimJsonSpace(body)), {}};
}

uint64_t UnansweredCallsOfThisThread() { return unanswered_calls; }

Result<bool> GetVexalBoolItem(std::string_view section, std::string_view item) {
  auto [value, err] = GetVexalItem(section, item);
  if (err) return {false, {}};
  bool out = false;
  // No value decodes as empty input, which the decoder rejects.
  Error decode_err = DecodeJson(value.value_or(""), JsonBoolCodec(), out);
  if (decode_err) return {false, std::move(decode_err)};
  return {out, {}};
}

}  // namespace utils
