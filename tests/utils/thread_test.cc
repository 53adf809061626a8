// Threads with chosen stacks, and the JSON decoders at their deepest
// nesting on the smallest stack the service uses.

#include "utils/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "tests/support/test_support.h"
#include "utils/json_decode.h"
#include "utils/json_raw.h"

namespace {

TEST(Thread, FailsToStartWithoutTerminating) {
  EXPECT_THROW(utils::Thread(testing_support::kImpossibleStackBytes, [] {}), std::system_error);
  utils::Thread moved;
  EXPECT_FALSE(moved.joinable());
  bool ran = false;
  moved = utils::Thread(utils::kSmallStackBytes, [&] { ran = true; });
  moved.join();
  EXPECT_TRUE(ran);
}

std::string Nested(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// The deepest nesting the strict decoder accepts, one level more is refused;
// every decoder finishes on the smallest stack.
TEST(Thread, DecodersAtTheirDeepestNestingFitTheSmallestStack) {
  constexpr size_t kDeepest = 10000;
  std::string failures;
  utils::Thread t(utils::kSmallStackBytes, [&] {
    const std::string deepest = Nested(kDeepest);
    nlohmann::json any;
    if (auto err = utils::DecodeJson(deepest, utils::JsonAnyCodec(), any)) failures += "any: " + err.message() + "\n";
    utils::RawJson raw;
    if (auto err = utils::DecodeJson(deepest, utils::JsonRawCodec(), raw)) failures += "raw: " + err.message() + "\n";
    nlohmann::json refused;
    if (!utils::DecodeJson(Nested(kDeepest + 1), utils::JsonAnyCodec(), refused)) failures += "deeper accepted\n";
    if (utils::CompactJson(deepest).error) failures += "compact failed\n";
    std::string keyed;
    for (size_t i = 0; i < kDeepest; ++i) keyed += "{\"k\":";
    keyed += "1" + std::string(kDeepest, '}');
    const auto read = utils::RawRead(keyed, utils::SplitKeyPath("k/k/k"));
    if (read.kind != utils::ValueKind::kObject) failures += "raw read\n";
  });
  t.join();
  EXPECT_EQ(failures, "");
}

}  // namespace
