/*
 * Formats log lines prefixed with the application name set by ZMPROD_init_error_logging, or "log"
 * until then. Each line goes to standard error in a single fputs, after standard output has been
 * flushed.
 */
#include "platform/tic/zmprod_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tic/standin_internal.h"

namespace {

std::string& Application() {
  static std::string name = "log";
  return name;
}

}  // namespace

extern "C" {

int ZMPROD_init_error_logging(const char* /*component*/, char** /*envp*/, const char* application, int /*flags*/) {
  if (tic::ShouldFail("ZMPROD_init_error_logging")) return -1;
  if (application != nullptr && *application != '\0') Application() = application;
  return 0;
}

void error(int /*status*/, int errnum, const char* format, ...) {
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  va_list again;
  // A copy is needed because the sizing vsnprintf consumes ap. The copy feeds the second pass into
  // a buffer with one more byte for the terminator. When size is 0 or negative, the text stays
  // empty.
  va_copy(again, ap);
  const int size = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text;
  if (size > 0) {
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, again);
    text.assign(buf.data(), static_cast<size_t>(size));
  }
  va_end(again);
  std::string line = Application() + ": " + text;
  if (errnum != 0) line += std::string(": ") + std::strerror(errnum);
  line += "\n";
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // extern "C"
