#include "utils/ahead.h"

namespace utils {

void AheadRunner::Start(std::vector<std::string> argv) {
  CommandRunner& runner = runner_;
  std::vector<std::string> copy = argv;
  started_.emplace_back(std::move(argv), [&runner, copy = std::move(copy)] { return runner.Run(copy); });
}

Result<std::string> AheadRunner::Run(const std::vector<std::string>& argv) {
  for (Started& s : started_) {
    if (!s.run.taken() && s.argv == argv) return s.run.Take();
  }
  return runner_.Run(argv);
}

Result<std::string> AheadRunner::RunWith(const std::vector<std::string>& argv, const RunOptions& options) {
  // Runs started ahead ran with the default limits; other limits are the
  // caller's own business.
  const RunOptions defaults;
  if (options.deadline == defaults.deadline && options.output_cap == defaults.output_cap &&
      options.error_output == nullptr) {
    return Run(argv);
  }
  return runner_.RunWith(argv, options);
}

}  // namespace utils
