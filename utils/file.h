#pragma once

// Whole-file reading and writing. Nothing here keeps state; every function
// may run in several threads at once.

#include <sys/types.h>

#include <cstddef>
#include <optional>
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
// answered beside it. With a cap, a file of more than cap bytes is refused
// before it is read whole (also one that grows past the cap while it is
// read): "read <path>: <N> bytes, more than the <cap> bytes allowed", or
// "read <path>: more than the <cap> bytes allowed", with no content. Nothing
// is printed or logged.
FileContent ReadWholeFile(const std::string& path, std::optional<std::size_t> cap = std::nullopt);

// Replaces the content of the file at path with data, creating it (0666 less
// the umask) when missing. Not atomic: a reader may see the file part
// written. Errors read "open <path>: <reason>", "write <path>: <reason>" or
// "close <path>: <reason>". Nothing is printed or logged.
Error WriteFile(const std::string& path, std::string_view data);

// ReadWholeFile for the JSON documents the service reads: the content
// unchecked, or no content and the error. On failure, a refusal past the cap
// included, also prints the error's text ("open /x: no such file or
// directory") as one line on standard output.
Result<std::string> ReadJsonFile(const std::string& path, std::optional<std::size_t> cap = std::nullopt);

// The file that path finally names: each symlink on the way replaced by its
// target (relative targets taken from the link's folder). A dangling link
// names the file to create. Errors: "readlink <link>: <reason>" for a link
// that cannot be read, "open <path>: too many levels of symbolic links" for
// a loop.
Result<std::string> ResolveSymlinks(const std::string& path);

// Replaces the content of the file at path with data atomically, for files
// that others read while the service rewrites them: data goes to a new file
// of a unique name beside the file, is synced, and is renamed over it, so a
// reader, a crash or a full disk never meets the file empty or part written.
// A symlink at path stays: the file it finally points to is replaced. An
// existing file keeps its mode (and its owner where the process may set it);
// a new one gets new_file_mode less the umask. Something at path that is not
// a regular file (a device, a pipe) cannot be replaced and is written in
// place, as WriteFile does. Errors name path: "open <path>: <reason>" when
// the new file cannot be made, "write <path>: <reason>" when it cannot be
// filled, "rename <path>: <reason>", and "readlink <link>: <reason>" for a
// link on the way that cannot be read; after an error the file is as it was
// and nothing is left beside it.
Error ReplaceFile(const std::string& path, std::string_view data, mode_t new_file_mode);

// Writes all of data to fd, going on after EINTR; false with errno set on
// failure (a write that makes no progress is EIO, so it never spins).
bool WriteAll(int fd, std::string_view data);

}  // namespace utils
