#include "utils/http.h"

namespace utils {
namespace {

thread_local bool may_block = true;

}  // namespace

bool MayBlock() { return may_block; }

NoBlocking::NoBlocking() : was_(may_block) { may_block = false; }

NoBlocking::~NoBlocking() { may_block = was_; }

void InternalServerError(HttpResponse& response, const Logger& logger, std::string_view message) {
  response.Write(500, "Internal server error");
  logger.Error("event", message);
}

void BadRequestMsg(HttpResponse& response, const Logger& logger, std::string_view message) {
  response.Write(400, "Bad request");
  logger.Error("event", message);
}

}  // namespace utils
