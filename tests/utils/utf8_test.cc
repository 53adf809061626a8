#include "utils/utf8.h"

#include <gtest/gtest.h>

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

// Unicode's White_Space, not the C locale's blanks: the edges of each run,
// and the look-alikes that are not spaces.
TEST(Utf8, WhiteSpaceIsUnicodesProperty) {
  const struct {
    char32_t rune;
    bool space;
  } cases[] = {
      {'\t', true},    {'\r', true},   {' ', true},    {0x08, false},   {0x0e, false},     {'a', false},
      {0x1c, false},   {0x7f, false},  {0x85, true},   {0xa0, true},    {0x1680, true},    {0x180e, false},
      {0x1fff, false}, {0x2000, true}, {0x200a, true}, {0x200b, false}, {0x2028, true},    {0x2029, true},
      {0x202f, true},  {0x205f, true}, {0x3000, true}, {0xfeff, false}, {0x10ffff, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::IsUnicodeSpace(c.rune), c.space) << std::hex << static_cast<uint32_t>(c.rune);
  }
}

}  // namespace

// The merge script's interpreter writes a code point past U+FFFF as two
// surrogates of three bytes each; the repair leaves every other byte alone.
TEST(Utf8, CesuPairsBecomeOneCodePointAndLoneSurrogatesAReplacement) {
  const struct {
    std::string cesu, utf8;
  } cases[] = {
      {"plain \xc3\xa9 text", "plain \xc3\xa9 text"},
      {"\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80"},            // U+1F600 as a pair
      {"x\xed\xaf\xbf\xed\xbf\xbfy", "x\xf4\x8f\xbf\xbfy"},        // U+10FFFF, between letters
      {"\xed\xa0\xbd!", "\xef\xbf\xbd!"},                          // high surrogate alone
      {"\xed\xb8\x80\xed\xa0\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},    // low before high
      {"\xed\xa0\xbd", "\xef\xbf\xbd"},                            // cut at the end
      {"\xed\x9f\xbf \xe2\x80\xa8", "\xed\x9f\xbf \xe2\x80\xa8"},  // U+D7FF and U+2028 are kept
      {"\xed\xa0", "\xed\xa0"},                                    // too short to be a surrogate
  };
  for (const auto& c : cases) {
    std::string text = c.cesu;
    utils::CesuToUtf8InPlace(text);
    EXPECT_EQ(text, c.utf8) << testing::PrintToString(c.cesu);
  }
}
