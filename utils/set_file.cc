#include "utils/set_file.h"

namespace utils {

Error ConvertSetFileToJSON(const ProductPaths& paths, const std::string& set_path, const std::string& json_path,
                           CommandRunner& runner) {
  return runner.Run({paths.Gw("/bin/tolvane"), "-i", set_path, "-o", json_path}).error;
}

}  // namespace utils
