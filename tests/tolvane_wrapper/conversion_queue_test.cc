#include "policy/tolvane_wrapper/conversion_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolvane_wrapper::ConversionQueue;

TEST(ConversionQueue, EveryPathSentReachesExactlyOneReceiver) {
  ConversionQueue q;
  constexpr int kSenders = 3, kEach = 50;
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        if (q.Send(std::to_string(s) + "/" + std::to_string(i))) ++sent;
      }
    });
  }
  std::vector<std::string> got;
  for (int i = 0; i < kSenders * kEach; ++i) got.push_back(q.Receive().value_or(""));
  for (auto& s : senders) s.join();
  EXPECT_EQ(sent.load(), kSenders * kEach);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  EXPECT_FALSE(got.front().empty());
}

TEST(ConversionQueue, CloseReleasesAWaitingSenderAndAWaitingReceiver) {
  // Each queue has one side only, so a call can end only through the close.
  ConversionQueue to_nobody, from_nobody;
  std::atomic<int> sent{0};  // 1: answered true, 2: false
  std::optional<std::string> got = "unset";
  std::thread sender([&] { sent = to_nobody.Send("a") ? 1 : 2; });
  std::thread receiver([&] { got = from_nobody.Receive(); });
  to_nobody.Close();
  from_nobody.Close();
  sender.join();
  receiver.join();
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(to_nobody.Receive(), std::nullopt);
  EXPECT_FALSE(from_nobody.Send("b"));
}

}  // namespace
