#include "utils/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Published, AnswersTheValueInForceAndHandsBackTheOneReplaced) {
  utils::Published<std::string> p;
  EXPECT_EQ(p.Load(), nullptr);
  EXPECT_EQ(p.Store(std::make_shared<const std::string>("a")), nullptr);
  EXPECT_EQ(*p.Load(), "a");
  const auto replaced = p.Store(std::make_shared<const std::string>("b"));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(*replaced, "a");
  EXPECT_EQ(*p.Load(), "b");
  EXPECT_EQ(*utils::Published<std::string>(std::make_shared<const std::string>("c")).Load(), "c");
}

// An old snapshot lives exactly as long as someone holds it: the
// publisher keeps nothing but the value in force.
TEST(Published, KeepsNoOldSnapshotAlive) {
  utils::Published<std::string> p(std::make_shared<const std::string>("first"));
  std::weak_ptr<const std::string> first = p.Load();
  std::shared_ptr<const std::string> held = p.Load();
  p.Store(std::make_shared<const std::string>("second"));
  p.Store(std::make_shared<const std::string>("third"));
  EXPECT_FALSE(first.expired());
  held.reset();
  EXPECT_TRUE(first.expired());
}

// Readers on many threads meet publishes all the time: each sees a whole
// value (both halves of a generation agree) and never an older one than it
// saw before, and every generation is freed once nobody holds it.
TEST(Published, ReadersSeeWholeValuesInOrderWhilePublishesGoOn) {
  struct Generation {
    explicit Generation(int n, std::atomic<int>& live) : first(n), second(n), live_(live) { ++live_; }
    ~Generation() { --live_; }
    int first;
    int second;
    std::atomic<int>& live_;
  };
  std::atomic<int> live{0};
  utils::Published<Generation> p(std::make_shared<const Generation>(0, live));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop.load()) {
        const auto g = p.Load();
        if (g->first != g->second) ++torn;
        if (g->first < last) ++backwards;
        last = g->first;
        ++reads;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int n = 0;
  // Enough publishes, and reads among them, that readers often arrive in
  // the middle of a publish.
  while ((n < 20000 || reads.load() < 200000) && std::chrono::steady_clock::now() < deadline) {
    p.Store(std::make_shared<const Generation>(++n, live));
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(p.Load()->first, n);
  EXPECT_EQ(live.load(), 1);
}

}  // namespace
