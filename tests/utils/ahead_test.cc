#include "utils/ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "utils/process.h"

namespace {

using Argv = std::vector<std::string>;

// Each run waits until `together` runs are in flight at once (or a deadline
// passes) and answers its argv joined, with whether they all met.
class MeetingRunner : public utils::CommandRunner {
 public:
  explicit MeetingRunner(int together) : together_(together) {}
  utils::Result<std::string> Run(const Argv& argv) override {
    std::unique_lock lock(mu_);
    calls_.push_back(argv);
    ++arrived_;
    cv_.notify_all();
    const bool met = cv_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= together_; });
    std::string out;
    for (const auto& a : argv) out += a + " ";
    return {out + (met ? "met" : "alone"), {}};
  }
  std::vector<Argv> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int together_;
  int arrived_ = 0;
  std::vector<Argv> calls_;
};

TEST(AheadRunner, ProgramsStartedAheadRunTogetherAndAnswerWhenAsked) {
  MeetingRunner runner(3);
  utils::AheadRunner ahead(runner);
  ahead.Start({"a"});
  ahead.StartBash("x y");
  ahead.Start({"a"});
  // Each started run answers once, the first started first; they all ran
  // at the same time, though nobody had asked yet.
  EXPECT_EQ(ahead.Run({"bash", "-c", "x y"}).value, "bash -c x y met");
  EXPECT_EQ(ahead.Run({"a"}).value, "a met");
  EXPECT_EQ(ahead.Run({"a"}).value, "a met");
  EXPECT_EQ(runner.calls().size(), 3u);
  // Once taken, or never started, a run goes to the runner when asked.
  EXPECT_EQ(ahead.Run({"a"}).value, "a met");
  EXPECT_EQ(ahead.Run({"b"}).value, "b met");
  EXPECT_EQ(runner.calls().size(), 5u);
}

TEST(AheadRunner, OtherLimitsAreNotTakenFromARunStartedAhead) {
  MeetingRunner runner(1);
  utils::AheadRunner ahead(runner);
  ahead.Start({"a"});
  utils::RunOptions shorter;
  shorter.deadline = std::chrono::milliseconds(5);
  (void)ahead.RunWith({"a"}, shorter);  // the fake ignores limits: a run of its own
  EXPECT_EQ(ahead.RunWith({"a"}, utils::RunOptions{}).value, "a met");
  EXPECT_EQ(runner.calls().size(), 2u);
}

// A caller that reads the lines of a listing (the update bundles at
// start-up) gets every line of the run started ahead, also past the output
// the runner keeps, and the run is not made twice.
TEST(AheadRunner, ARunStartedAheadHandsItsLinesToTheCallerThatWantsThem) {
  utils::AheadRunner ahead(utils::SystemRunner());
  ahead.StartBash("seq 1 100000");  // about 576 KiB, past the 64 KiB kept
  utils::RunOptions options;
  std::size_t lines = 0;
  std::string last;
  options.on_line = [&](std::string_view line) {
    ++lines;
    last = std::string(line);
  };
  const auto [out, err] = ahead.RunWith({"bash", "-c", "seq 1 100000"}, options);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out.substr(0, 4), "1\n2\n");
  EXPECT_EQ(lines, 100000u);
  EXPECT_EQ(last, "100000");
}

TEST(AheadRunner, RunsNeverAskedForEndBeforeTheRunnerGoes) {
  MeetingRunner runner(2);
  {
    utils::AheadRunner ahead(runner);
    ahead.Start({"a"});
    ahead.Start({"b"});
  }
  EXPECT_EQ(runner.calls().size(), 2u);
}

TEST(Ahead, AnswersTheValueOnce) {
  int calls = 0;
  utils::Ahead<std::string> ahead([&calls] {
    ++calls;
    return std::string("v");
  });
  EXPECT_FALSE(ahead.taken());
  EXPECT_EQ(ahead.Take(), "v");
  EXPECT_TRUE(ahead.taken());
  EXPECT_EQ(calls, 1);
}

// What the call threw on its own thread is thrown where it is taken, as a
// call made there would throw it, instead of ending the process.
TEST(Ahead, ThrowsWhereTakenWhatTheCallThrew) {
  utils::Ahead<std::string> ahead([]() -> std::string { throw std::bad_alloc(); });
  EXPECT_THROW(ahead.Take(), std::bad_alloc);
}

}  // namespace
