#include "utils/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonUnescape, ResolvesEscapesAndKeepsOrReplacesBadBytes) {
  struct Case {
    std::string content;
    utils::BadUtf8 bad;
    std::string want;
    bool ok;
  } cases[] = {
      {R"(a\"\\\/\b\f\n\r\t)", utils::BadUtf8::kKeep, "a\"\\/\b\f\n\r\t", true},
      {R"(\u00e9\u20AC)", utils::BadUtf8::kKeep, "\xc3\xa9\xe2\x82\xac", true},
      {R"(\ud83d\ude00)", utils::BadUtf8::kKeep, "\xf0\x9f\x98\x80", true},
      {R"(\ud83dx)", utils::BadUtf8::kKeep, "\xef\xbf\xbdx", true},                  // high alone
      {R"(\ude00\ud83d)", utils::BadUtf8::kKeep, "\xef\xbf\xbd\xef\xbf\xbd", true},  // wrong order
      {"\xff\xc3\xa9", utils::BadUtf8::kKeep, "\xff\xc3\xa9", true},
      {"\xff\xc3\xa9", utils::BadUtf8::kReplace, "\xef\xbf\xbd\xc3\xa9", true},
      {R"(a\x)", utils::BadUtf8::kKeep, "a", false},
      {R"(\u12g4)", utils::BadUtf8::kKeep, "", false},
      {R"(\u12)", utils::BadUtf8::kKeep, "", false},
      {"a\\", utils::BadUtf8::kKeep, "a", false},
  };
  for (const auto& c : cases) {
    // Seeding out with text shows it is cleared, not appended to.
    std::string out = "stale";
    EXPECT_EQ(utils::UnescapeJsonString(c.content, out, c.bad), c.ok) << c.content;
    EXPECT_EQ(out, c.want) << c.content;
  }
}

}  // namespace
