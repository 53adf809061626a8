#pragma once

// The set-file conversion, run by the converter tool in a child process.

#include <string>

#include "utils/paths.h"
#include "utils/process.h"
#include "utils/result.h"

namespace utils {

// Runs $GWDIR/bin/tolvane -i set_path -o json_path, GWDIR from paths (an
// argument vector, no shell, since the paths may come from a request). The
// tool's output is dropped; answers the runner's error.
Error ConvertSetFileToJSON(const ProductPaths& paths, const std::string& set_path, const std::string& json_path,
                           CommandRunner& runner = SystemRunner());

}  // namespace utils
