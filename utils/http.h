#pragma once

// The service's view of one HTTP exchange, independent of the server
// library, and the two error answers that every route uses.

#include <map>
#include <string>
#include <string_view>

#include "utils/logger.h"

namespace utils {

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // percent-escapes decoded
  std::multimap<std::string, std::string> params;

  // The first value of a query parameter; empty when absent.
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string location;  // for redirects

  void Write(int code, std::string text) {
    status = code;
    body = std::move(text);
  }
};

// 500 "Internal server error", then message logged at error under "event".
void InternalServerError(HttpResponse& response, const Logger& logger, std::string_view message);
// 400 "Bad request", then message logged at error under "event".
void BadRequestMsg(HttpResponse& response, const Logger& logger, std::string_view message);

}  // namespace utils
