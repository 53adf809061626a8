/*
 * Runs commands ahead of the step that asks for them and hands over their output lines once it
 * asks. Start records each command with a LineRelay that holds its lines in memory. RunWith later
 * finds an untaken run with the same arguments and default limits, attaches the caller's on_line
 * so held lines are replayed in order, then waits for the result. Any other call runs the command
 * afresh through the wrapped runner.
 */
#include "utils/ahead.h"

#include "utils/limits.h"
#include "utils/logger.h"

namespace utils {

void LineRelay::Line(std::string_view line) {
  std::lock_guard lock(mu_);
  if (sink_ != nullptr) {
    (*sink_)(line);
  } else if (held_bytes_ + line.size() <= kAheadHeldLinesCap) {
    held_.emplace_back(line);
    held_bytes_ += line.size();
  } else {
    dropped_bytes_ += line.size();
  }
}

void LineRelay::Attach(const std::function<void(std::string_view)>* sink) {
  std::lock_guard lock(mu_);
  if (dropped_bytes_ > 0) {
    GetLogger().Warn("msg", name_ + ": output lines cut to " + std::to_string(held_bytes_) + " of " +
                                std::to_string(held_bytes_ + dropped_bytes_) + " bytes before they were asked for");
  }
  // Held lines go out before sink_ is set, under the same lock, so a line arriving meanwhile waits
  // and cannot overtake them.
  for (const std::string& line : held_) (*sink)(line);
  held_.clear();
  held_bytes_ = 0;
  sink_ = sink;
}

void LineRelay::Detach() {
  std::lock_guard lock(mu_);
  sink_ = nullptr;
}

void AheadRunner::Start(std::vector<std::string> argv) { started_.emplace_back(runner_, std::move(argv)); }

AheadRunner::Started::Started(CommandRunner& runner, std::vector<std::string> a)
    : argv(std::move(a)), relay(argv.empty() ? std::string() : argv[0]), run([this, &runner] {
        RunOptions options;
        options.on_line = [this](std::string_view line) { relay.Line(line); };
        return runner.RunWith(argv, options);
      }) {}

Result<std::string> AheadRunner::Run(const std::vector<std::string>& argv) { return RunWith(argv, RunOptions{}); }

Result<std::string> AheadRunner::RunWith(const std::vector<std::string>& argv, const RunOptions& options) {
  // Runs started ahead ran with the default limits; other limits are the
  // caller's own business.
  const RunOptions defaults;
  if (options.deadline == defaults.deadline && options.output_cap == defaults.output_cap &&
      options.error_output == nullptr) {
    for (Started& s : started_) {
      // Each started run answers at most one call; a later call with the same argv finds it taken
      // and runs the command anew.
      if (s.run.taken() || s.argv != argv) continue;
      if (!options.on_line) return s.run.Take();
      s.relay.Attach(&options.on_line);
      auto result = s.run.Take();
      // Detaching after Take means the relay never calls this caller's on_line once the call has
      // returned.
      s.relay.Detach();
      return result;
    }
  }
  return runner_.RunWith(argv, options);
}

}  // namespace utils
