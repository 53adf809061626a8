#pragma once

// UTF-8 text one code point at a time: the decoder, the encoder and the
// Unicode white-space table that the logger, the CSV writer, the JSON
// reader and writer and the policy's title case share, so that they all
// agree on what a character is and where a word ends; and the repair of
// the merge script's CESU-8 answers into UTF-8.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// One code point and the number of bytes it took.
struct Utf8Rune {
  char32_t rune;
  uint32_t size;

  // False for the U+FFFD that stands for a byte starting no valid sequence;
  // a U+FFFD written out in the text (three bytes) is valid.
  bool valid() const { return !(rune == 0xFFFD && size == 1); }
};

// The code point of s at i (i < s.size()). An invalid, truncated, overlong
// or surrogate sequence answers U+FFFD with size 1, so a scan always
// advances and every bad byte stands for one replacement character.
Utf8Rune DecodeUtf8(std::string_view s, size_t i);

// Appends rune (at most U+10FFFF) in UTF-8.
void AppendUtf8(std::string& out, char32_t rune);

// Unicode White_Space (libunistring's table): the ASCII blanks \t \n \v \f
// \r and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t rune);

// CESU-8 (what the merge script's interpreter writes) as UTF-8: a surrogate
// pair written as two three-byte sequences becomes the one four-byte
// sequence of its code point, and a lone surrogate becomes U+FFFD; every
// other byte, U+2028 and U+2029 included, is kept. Converted where it is:
// the result is never longer.
void CesuToUtf8InPlace(std::string& text);

}  // namespace utils
