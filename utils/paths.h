#pragma once

// The gateway's product tree and two small file-system helpers. Nothing is
// cached: every call reads the environment or the file system afresh.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// $GWDIR, or the working directory when it is unset or empty.
std::string GetGWDIR();
// $ZMDIR, or the working directory when it is unset or empty.
std::string GetZMDIR();
// The main system's product directory: GetGWDIR() cut before its first "/CTX".
std::string GetVs0GWDIR();
// path with a leading "$GWDIR" replaced by GetGWDIR().
std::string GetGWDIRInPath(std::string_view path);

// Creates the one directory that would hold path (not its parents); an entry
// of that name that already exists is success.
Error EnsureDir(std::string_view path);

// Whether something exists at path (following a final link). A failure other
// than "does not exist" answers true with that error.
Result<bool> IsPathExists(std::string_view path);

}  // namespace utils
