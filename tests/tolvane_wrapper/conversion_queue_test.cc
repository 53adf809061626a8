#include "policy/tolvane_wrapper/conversion_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolvane_wrapper::ConversionQueue;

// One job per path at a time: a path that waits is not queued twice, and
// changes during its conversion give it exactly one more pass.
TEST(ConversionQueue, APathWaitsOrConvertsOnceAtATime) {
  ConversionQueue q;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Send("a"));
  ASSERT_TRUE(q.Send("b"));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Receive(), "a");
  EXPECT_EQ(q.Receive(), "b");

  // Sent while converting: once more after, however often it was sent.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Send("a"));
  EXPECT_EQ(q.Size(), 2u);
  q.Done("b");
  EXPECT_EQ(q.Size(), 1u);
  q.Done("a");
  ASSERT_TRUE(q.Send("a"));  // waits already: nothing more
  EXPECT_EQ(q.Receive(), "a");
  q.Done("a");
  EXPECT_EQ(q.Size(), 0u);
}

// Different paths are all there to take at once, in the order they came, so
// that as many workers as paths can convert together.
TEST(ConversionQueue, DifferentPathsAreTakenTogetherInOrder) {
  ConversionQueue q;
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back("f" + std::to_string(i));
    // A replaced file brings a removal and a creation.
    ASSERT_TRUE(q.Send(sent.back()));
    ASSERT_TRUE(q.Send(sent.back()));
  }
  std::vector<std::string> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(q.Receive().value_or(""));
  EXPECT_EQ(taken, sent);
  EXPECT_EQ(q.Size(), 5u);
}

TEST(ConversionQueue, CloseReleasesAWaitingReceiverAndDropsWhatWaits) {
  ConversionQueue from_nobody;
  std::optional<std::string> got = "unset";
  std::thread receiver([&] { got = from_nobody.Receive(); });
  from_nobody.Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(from_nobody.Send("b"));

  ConversionQueue q;
  ASSERT_TRUE(q.Send("a"));
  ASSERT_TRUE(q.Send("b"));
  EXPECT_EQ(q.Receive(), "a");
  ASSERT_TRUE(q.Send("a"));
  q.Close();
  EXPECT_EQ(q.Receive(), std::nullopt);
  q.Done("a");  // no more pass once closed
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
