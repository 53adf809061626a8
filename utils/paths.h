#pragma once

// The gateway's product tree and two small file-system helpers. The tree is
// resolved from the environment once, at start-up, into a ProductPaths that
// is handed to whatever composes a path under it; tests build one over a
// temporary tree instead of changing the environment.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// The product tree's two roots and the paths composed from them.
struct ProductPaths {
  std::string gwdir;  // $GWDIR, or the working directory when unset or empty
  std::string zmdir;  // $ZMDIR, or the working directory when unset or empty
  // $GWDIR exactly as set, empty when unset: a configured "$GWDIR" set-file
  // path is read from there, without the working-directory fallback.
  std::string gwdirAsSet;

  // Reads GWDIR and ZMDIR now: the one place that asks the environment,
  // called once by start-up.
  static ProductPaths FromEnvironment();

  // gwdir + rel (rel starts with "/").
  std::string Gw(std::string_view rel) const { return gwdir + std::string(rel); }
  // zmdir + rel (rel starts with "/").
  std::string Zm(std::string_view rel) const { return zmdir + std::string(rel); }
  // The main system's product directory: gwdir cut before its first "/CTX".
  std::string Vs0GWDIR() const;
  // path with a leading "$GWDIR" replaced by gwdir.
  std::string InGWDIR(std::string_view path) const;
};

// Creates the one directory that would hold path (not its parents); an entry
// of that name that already exists is success.
Error EnsureDir(std::string_view path);

// Whether something exists at path (following a final link). A failure other
// than "does not exist" answers true with that error.
Result<bool> IsPathExists(std::string_view path);

}  // namespace utils
