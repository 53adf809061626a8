#include "utils/utf8.h"

#include <unictype.h>

#include <cstddef>

namespace utils {
namespace {

// The code point of the three-byte sequence at p if it encodes a surrogate
// (ED A0..BF 80..BF), else 0.
unsigned SurrogateAt(std::string_view text, std::size_t p) {
  if (p + 3 > text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[p]);
  const auto b1 = static_cast<unsigned char>(text[p + 1]);
  const auto b2 = static_cast<unsigned char>(text[p + 2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

}  // namespace

Utf8Rune DecodeUtf8(std::string_view s, size_t i) {
  constexpr Utf8Rune kBad{0xfffd, 1};
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  uint32_t n = 0;
  char32_t r = 0;
  uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    r = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    r = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return kBad;
  }
  if (s.size() - i < n) return kBad;
  for (uint32_t k = 1; k < n; ++k) {
    const uint8_t c = byte(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf)) return kBad;
    r = r << 6 | (c & 0x3f);
  }
  return {r, n};
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

bool IsUnicodeSpace(char32_t r) {
  // Most text is ASCII; the library's table is for the rest.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return uc_is_property_white_space(static_cast<ucs4_t>(r));
}

void CesuToUtf8InPlace(std::string& text) {
  // Fast path: most texts hold no surrogate at all.
  std::size_t p = text.find('\xED');
  if (p == std::string::npos) return;
  // Never longer than the input: six bytes become four, three stay three.
  std::size_t w = p;
  while (p < text.size()) {
    const unsigned high = SurrogateAt(text, p);
    if (high == 0) {
      text[w++] = text[p++];
      continue;
    }
    const unsigned low = high < 0xDC00 ? SurrogateAt(text, p + 3) : 0;
    // A lone surrogate becomes U+FFFD.
    const bool pair = low >= 0xDC00;
    std::string encoded;  // at most four bytes: no allocation
    AppendUtf8(encoded, pair ? 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD);
    for (const char c : encoded) text[w++] = c;
    p += pair ? 6 : 3;
  }
  text.resize(w);
}

}  // namespace utils
