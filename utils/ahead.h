#pragma once

// Work started ahead of the code that needs its answer, so that independent
// waits (programs of the gateway, each some tens of milliseconds) overlap
// while that code still asks for the answers, and so logs about them, in its
// own order.
//
// Each piece of work runs on a utils::Thread of its own, and every one is
// joined before its owner goes away: the number of threads is the number of
// pieces started, which callers keep to a handful. Work that is never taken
// still runs to its end (a program to its deadline at most), so only work
// that its caller will almost surely ask for, and that changes nothing
// outside, should be started ahead.

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/process.h"
#include "utils/result.h"
#include "utils/thread.h"

namespace utils {

// One call of fn made ahead. Take() waits for it and answers what it
// answered, or throws what it threw (running out of memory, say), as a call
// made there would. When no thread can be made, fn runs in Take() instead,
// so the outcome is the same either way. Used by one thread at a time.
template <typename T>
class Ahead {
 public:
  explicit Ahead(std::function<T()> fn) : fn_(std::move(fn)) {
    try {
      thread_ = Thread(kSmallStackBytes, [this] {
        try {
          result_.emplace(fn_());
        } catch (...) {
          thrown_ = std::current_exception();
        }
      });
    } catch (...) {
      // Run when taken: a missing thread costs the overlap, not the answer.
    }
  }
  ~Ahead() { thread_.join(); }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;

  bool taken() const { return taken_; }

  T Take() {
    thread_.join();
    taken_ = true;
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    if (!result_) result_.emplace(fn_());
    return std::move(*result_);
  }

 private:
  std::function<T()> fn_;
  // Written by the thread, read after the join.
  std::optional<T> result_;
  std::exception_ptr thrown_;
  bool taken_ = false;
  Thread thread_;  // last: joined before the members above go
};

// The lines of a run started ahead: held (up to kAheadHeldLinesCap bytes)
// until a caller that wants them attaches, then handed to it as they come.
// Safe from the run's thread and the caller's.
class LineRelay {
 public:
  explicit LineRelay(std::string name) : name_(std::move(name)) {}
  void Line(std::string_view line);
  // Hands sink the lines held so far, then each later one, until Detach.
  void Attach(const std::function<void(std::string_view)>* sink);
  void Detach();

 private:
  const std::string name_;
  std::mutex mu_;
  std::vector<std::string> held_;
  std::size_t held_bytes_ = 0;
  std::size_t dropped_bytes_ = 0;
  const std::function<void(std::string_view)>* sink_ = nullptr;
};

// A runner that runs chosen programs ahead. Run (and RunWith with the
// default limits, RunOptions::on_line allowed) of an argument vector that was
// started ahead and not yet taken answers that run's answer, waiting for it,
// and hands on_line every line of it; any other run goes to the underlying
// runner when asked. So the caller's code, its log records and
// the answers it sees stay in its own order; only the programs start early.
// Used by one thread at a time; the underlying runner is called from the
// threads of the runs started ahead as well, so it must be safe for that.
class AheadRunner final : public CommandRunner {
 public:
  explicit AheadRunner(CommandRunner& runner) : runner_(runner) {}

  // Starts argv now.
  void Start(std::vector<std::string> argv);
  // Starts what ExecBashCmd(cmd) runs: bash with "-c" and cmd.
  void StartBash(const std::string& cmd) { Start({"bash", "-c", cmd}); }

  Result<std::string> Run(const std::vector<std::string>& argv) override;
  Result<std::string> RunWith(const std::vector<std::string>& argv, const RunOptions& options) override;

 private:
  struct Started {
    // The run reads argv and relay in place: a node of started_ never moves.
    Started(CommandRunner& runner, std::vector<std::string> a);
    std::vector<std::string> argv;
    LineRelay relay;
    Ahead<Result<std::string>> run;  // last: joined before the relay goes
  };
  CommandRunner& runner_;
  std::list<Started> started_;  // in the order started; a node never moves
};

}  // namespace utils
