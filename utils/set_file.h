#pragma once

// The set-file conversion, run by the converter tool in a child process.

#include <string>

#include "utils/paths.h"
#include "utils/process.h"
#include "utils/result.h"

namespace utils {

// Runs $GWDIR/bin/tolvane -i set_path -o json_path, GWDIR from paths, as
// ExecBashCmdArgv does (an argument vector, no shell, since the paths may
// come from a request; the record and the errors of ExecBashCmd). The tool's
// output is dropped; answers the run's error.
Error ConvertSetFileToJSON(const ProductPaths& paths, const std::string& set_path, const std::string& json_path,
                           CommandRunner& runner = SystemRunner());

}  // namespace utils
