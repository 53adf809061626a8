#include "utils/result.h"

#include <cctype>
#include <cstring>

namespace utils {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may answer a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out = text != nullptr ? text : "unknown error";
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(msg));
}

}  // namespace utils
