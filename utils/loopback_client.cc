#include "utils/loopback_client.h"

#include <httplib.h>

#include <limits>
#include <mutex>
#include <utility>

#include "utils/json_decode.h"
#include "utils/logger.h"

namespace utils {
namespace {

// The client library treats a zero timeout as "give up at once" and turns
// seconds into milliseconds in an int, so "no limit" is the largest value
// that survives that conversion (about 24 days).
constexpr time_t kNoTimeLimitSeconds = std::numeric_limits<int>::max() / 1000;

struct Address {
  std::string ip;
  int32_t port = 0;
};

std::mutex address_mu;
Address& InstalledAddress() {
  static Address address;
  return address;
}

Address CurrentAddress() {
  std::lock_guard lock(address_mu);
  return InstalledAddress();
}

std::string ItemPath(std::string_view section, std::string_view item) {
  std::string path = "/";
  path += section;
  path += '/';
  path += item;
  return path;
}

std::string UrlOf(const Address& a, const std::string& path) {
  return "http://" + a.ip + ":" + std::to_string(a.port) + path;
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

}  // namespace

void SetLoopbackAddress(std::string ip_address, int32_t port) {
  std::lock_guard lock(address_mu);
  InstalledAddress() = {std::move(ip_address), port};
}

std::string LoopbackUrl(std::string_view section, std::string_view item) {
  return UrlOf(CurrentAddress(), ItemPath(section, item));
}

Result<std::optional<std::string>> GetVexalItem(std::string_view section, std::string_view item) {
  const Address address = CurrentAddress();
  const std::string path = ItemPath(section, item);
  const std::string url = UrlOf(address, path);
  const Logger log = GetLogger();
  log.Debug("request", url, "event", "called");

  httplib::Client client(address.ip, address.port);
  client.set_follow_location(true);
  client.set_connection_timeout(kNoTimeLimitSeconds);
  client.set_read_timeout(kNoTimeLimitSeconds);
  client.set_write_timeout(kNoTimeLimitSeconds);

  // The status is taken as soon as the final answer's head arrives (the
  // library reports no hop of a redirect here), so a body that breaks off
  // afterwards is told apart from no answer at all.
  std::optional<int> status;
  std::string body;
  const httplib::Result res = client.Get(
      path,
      [&status](const httplib::Response& r) {
        status = r.status;
        return true;
      },
      [&body](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });

  const bool success_status = status && *status >= 200 && *status <= 299;
  if (status && !success_status) return {};
  if (!res) {
    Error err("Get \"" + url + "\": " + httplib::to_string(res.error()));
    if (status) {
      log.Warn("request", url, "msg", "got invalid response");
    } else {
      log.Warn("request", url, "msg", "request failed", "error", err);
    }
    return {std::nullopt, std::move(err)};
  }
  if (Error err = CheckSingleValue(body)) {
    log.Warn("request", url, "msg", "Error Unmarshalling", "content", body, "error", err);
    return {};
  }
  return {std::string(TrimJsonSpace(body)), {}};
}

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
