#include "utils/set_file.h"

#include "utils/paths.h"

namespace utils {

Error ConvertSetFileToJSON(const std::string& set_path, const std::string& json_path, CommandRunner& runner) {
  return runner.Run({GetGWDIR() + "/bin/tolvane", "-i", set_path, "-o", json_path}).error;
}

}  // namespace utils
