#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

struct FileContent {
  std::string text;
  Error error;
  bool opened = false;  // false: the error is the open's
};

// The whole content of the file at path. Errors read "open <path>: <reason>"
// and "read <path>: <reason>"; after a read error what was read so far is
// answered beside it. Nothing is printed or logged.
FileContent ReadWholeFile(const std::string& path);

// Replaces the content of the file at path with data, creating it (0666 less
// the umask) when missing. Not atomic: a reader may see the file part
// written. Errors read "open <path>: <reason>", "write <path>: <reason>" or
// "close <path>: <reason>". Nothing is printed or logged.
Error WriteFile(const std::string& path, std::string_view data);

// Writes all of data to fd, going on after EINTR; false with errno set on
// failure (a write that makes no progress is EIO, so it never spins).
bool WriteAll(int fd, std::string_view data);

}  // namespace utils
