#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <unictype.h>

#include <string>

namespace {

TEST(Utf8, DecodesValidSequencesAndOneReplacementPerBadByte) {
  struct Case {
    std::string text;
    char32_t rune;
    uint32_t size;
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xc3\xa9", 0xe9, 2, true},
      {"\xe2\x80\xa8", 0x2028, 3, true},
      {"\xef\xbf\xbd", 0xfffd, 3, true},  // a replacement character written out
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4, true},
      {"\x80", 0xfffd, 1, false},              // stray continuation byte
      {"\xc0\x80", 0xfffd, 1, false},          // overlong NUL
      {"\xe0\x80\x80", 0xfffd, 1, false},      // overlong
      {"\xed\xa0\x80", 0xfffd, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xfffd, 1, false},  // above U+10FFFF
      {"\xf8\x88\x80\x80", 0xfffd, 1, false},  // five-byte lead
      {"\xe2\x82", 0xfffd, 1, false},          // cut short
      {"\xe2\x28\xa1", 0xfffd, 1, false},      // bad continuation
  };
  for (const auto& c : cases) {
    const utils::Utf8Rune u = utils::DecodeUtf8(c.text, 0);
    EXPECT_EQ(u.rune, c.rune) << testing::PrintToString(c.text);
    EXPECT_EQ(u.size, c.size) << testing::PrintToString(c.text);
    EXPECT_EQ(u.valid(), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, EncodingDecodesBackAtEveryLengthBoundary) {
  for (char32_t r : {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xffffu, 0x10000u, 0x10ffffu}) {
    std::string s;
    utils::AppendUtf8(s, r);
    const utils::Utf8Rune u = utils::DecodeUtf8(s, 0);
    EXPECT_EQ(u.rune, r) << std::hex << static_cast<uint32_t>(r);
    EXPECT_EQ(u.size, s.size()) << std::hex << static_cast<uint32_t>(r);
    EXPECT_TRUE(u.valid()) << std::hex << static_cast<uint32_t>(r);
  }
}

// The table must be Unicode's White_Space, code point for code point.
TEST(Utf8, WhiteSpaceIsUnicodesProperty) {
  for (char32_t r = 0; r <= 0x10ffff; ++r) {
    ASSERT_EQ(utils::IsUnicodeSpace(r), uc_is_property_white_space(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
