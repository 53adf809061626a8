/*
 * Converts a set file to JSON by running the converter tool as a child process and keeping only
 * the run's error.
 */
#include "utils/set_file.h"

#include "utils/shell.h"

namespace utils {

Error ConvertSetFileToJSON(const ProductPaths& paths, const std::string& set_path, const std::string& json_path,
                           CommandRunner& runner) {
  const std::string tool = paths.Gw("/bin/tolvane");
  // The joined string only describes the command; each path reaches the tool as one whole argv
  // entry, spaces and all.
  return ExecBashCmdArgv({tool, "-i", set_path, "-o", json_path}, tool + " -i " + set_path + " -o " + json_path, runner)
      .error;
}

}  // namespace utils
