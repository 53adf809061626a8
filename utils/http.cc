/*
 * The client gets only the status and a fixed body; the detailed message goes only to the log.
 */
#include "utils/http.h"

namespace utils {

void InternalServerError(HttpResponse& response, const Logger& logger, std::string_view message) {
  response.Write(500, "Internal server error");
  logger.Error("event", message);
}

void BadRequestMsg(HttpResponse& response, const Logger& logger, std::string_view message) {
  response.Write(400, "Bad request");
  logger.Error("event", message);
}

}  // namespace utils
