#include "utils/ahead.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

TEST(Ahead, AnswersTheValueOnce) {
  int calls = 0;
  utils::Ahead<std::string> ahead([&calls] {
    ++calls;
    return std::string("v");
  });
  EXPECT_EQ(ahead.Take(), "v");
  EXPECT_EQ(calls, 1);
}

// What the call threw on its own thread is thrown where it is taken, as a
// call made there would throw it, instead of ending the process.
TEST(Ahead, ThrowsWhereTakenWhatTheCallThrew) {
  utils::Ahead<std::string> ahead([]() -> std::string { throw std::bad_alloc(); });
  EXPECT_THROW(ahead.Take(), std::bad_alloc);
}

}  // namespace
