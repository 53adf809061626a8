/*
 * Implements the strict tokenizer and the shared string unescaper. Next dispatches on expect_, the
 * state saying what may come next. Value, Key and the Lex helpers each consume one token. Scalar
 * records the token's span and picks the next expectation from stack_, which records whether each
 * open container is an object. Fail and its wrappers store error_, and every later Next returns
 * kError. Done applies the trailing-text rule of the chosen JsonInput.
 */
#include "utils/json_reader.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "utils/utf8.h"

namespace utils {
namespace {

using Token = JsonReader::Token;

// Only the four JSON white-space bytes count; a form feed or vertical tab is an invalid character.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True only when all four bytes at at are hex digits: from_chars must stop exactly at first + 4,
// so "12\"x" fails. The size check keeps a short tail from being read past.
bool ReadHex4(std::string_view s, size_t at, uint32_t& out) {
  if (at + 4 > s.size()) return false;
  const char* first = s.data() + at;
  auto [ptr, ec] = std::from_chars(first, first + 4, out, 16);
  return ec == std::errc() && ptr == first + 4;
}

// The offending byte as error messages show it: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  std::string out = "'";
  // Printable ASCII appears as itself.
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else if (c >= 0xa0 && c != 0xad) {
    AppendUtf8(out, c);  // the byte read as a Latin-1 character
  } else {
    out += c < 0x80 ? "\\x" : "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out + "'";
}

}  // namespace

bool UnescapeJsonString(std::string_view raw, std::string& out, BadUtf8 bad_utf8) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // With kReplace, each byte at or above 0x80 starts a UTF-8 decode. A valid rune is copied
    // whole, and a bad sequence becomes U+FFFD. With kKeep such bytes fall through and are copied
    // one by one.
    if (c >= 0x80 && bad_utf8 == BadUtf8::kReplace) {
      const Utf8Rune u = DecodeUtf8(raw, i);
      if (u.valid()) {
        out.append(raw.substr(i, u.size));
      } else {
        AppendUtf8(out, 0xfffd);
      }
      i += u.size;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A backslash as the last byte has no escape code and is malformed.
    if (i + 1 >= raw.size()) return false;
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t r = 0;
        if (!ReadHex4(raw, i, r)) return false;
        i += 4;
        if (r >= 0xd800 && r < 0xe000) {
          // Only a high surrogate escape followed by a low one makes a character.
          uint32_t low = 0;
          if (r < 0xdc00 && raw.substr(i, 2) == "\\u" && ReadHex4(raw, i + 2, low) && low >= 0xdc00 && low < 0xe000) {
            r = 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00);
            i += 6;
          } else {
            r = 0xfffd;
          }
        }
        AppendUtf8(out, r);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// ---- JsonReader ----

JsonReader::JsonReader(std::string_view text, JsonInput input, size_t max_depth)
    : text_(text), input_(input), max_depth_(max_depth) {}

void JsonReader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

// An empty span at the failing position, and a stored error_ that Next checks first, make every
// error sticky.
Token JsonReader::Fail(std::string message) {
  error_ = Error(std::move(message));
  start_ = end_ = pos_;
  return token_ = Token::kError;
}

// Moves pos_ to the offending byte so the error reports it; pos must lie inside the text.
Token JsonReader::FailAt(size_t pos, std::string_view context) {
  pos_ = pos;
  return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(text_[pos])) + " " + std::string(context));
}

Token JsonReader::FailEof() {
  if (input_ == JsonInput::kWhole) return Fail("unexpected end of JSON input");
  // A reader of a stream tells an empty one from one cut short.
  const bool empty = text_.find_first_not_of(" \t\n\r") == std::string_view::npos;
  return Fail(empty ? "EOF" : "unexpected EOF");
}

// The OrEnd states let a closer follow an opener at once, so "[]" and "{}" pass. After a comma the
// state is kKey or kValue, so "[1,]" fails in Value. The recursive call after a comma therefore
// nests only once.
Token JsonReader::Next() {
  if (error_) return Token::kError;
  if (expect_ == Expect::kDone) return Done();
  SkipSpace();
  if (pos_ >= text_.size()) return FailEof();
  const char c = text_[pos_];
  switch (expect_) {
    case Expect::kValueOrEnd:
      if (c == ']') break;
      return Value();
    case Expect::kValue:
      return Value();
    case Expect::kKeyOrEnd:
      if (c == '}') break;
      return Key();
    case Expect::kKey:
      return Key();
    case Expect::kCommaOrEnd:
      if (c == ',') {
        ++pos_;
        expect_ = stack_.back() ? Expect::kKey : Expect::kValue;
        return Next();
      }
      // The closer must match the innermost container: "[1}" fails here.
      if (c == (stack_.back() ? '}' : ']')) break;
      return FailAt(pos_, stack_.back() ? "after object key:value pair" : "after array element");
    case Expect::kDone:
      return Done();
  }
  // The closing bracket of the innermost container.
  const bool object = stack_.back();
  stack_.pop_back();
  // The stack is popped first, so closing the outermost container leaves it empty and Scalar
  // expects kDone.
  return Scalar(object ? Token::kEndObject : Token::kEndArray, pos_ + 1);
}

// With kFirstValue only a top-level scalar needs a delimiter after it; "{}x" ends cleanly because
// a container's end is unambiguous.
Token JsonReader::Done() {
  if (input_ == JsonInput::kFirstValue) {
    // A scalar ends only at a delimiter: "12x" is not the number 12.
    if (top_scalar_ && pos_ < text_.size() && !IsSpace(text_[pos_])) {
      return FailAt(pos_, "after top-level value");
    }
  } else {
    SkipSpace();
    if (pos_ < text_.size()) return FailAt(pos_, "after top-level value");
  }
  start_ = end_ = pos_;
  return token_ = Token::kEnd;
}

// Also called for end tokens, which must not mark the top value as a scalar. start_ takes pos_,
// the token's first byte.
Token JsonReader::Scalar(Token t, size_t end) {
  if (stack_.empty() && t != Token::kEndObject && t != Token::kEndArray) top_scalar_ = true;
  start_ = pos_;
  end_ = pos_ = end;
  expect_ = stack_.empty() ? Expect::kDone : Expect::kCommaOrEnd;
  return token_ = t;
}

Token JsonReader::Value() {
  const char c = text_[pos_];
  switch (c) {
    case '{':
    case '[':
      // The check comes before the push. With max_depth 2, "[[1]]" is read and a third "[" fails.
      if (stack_.size() >= max_depth_) return FailAt(pos_, "exceeded max depth");
      stack_.push_back(c == '{');
      start_ = pos_;
      end_ = ++pos_;
      expect_ = c == '{' ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
      return token_ = c == '{' ? Token::kBeginObject : Token::kBeginArray;
    case '"':
      return LexString(Token::kString);
    case 't':
      return LexLiteral("true", Token::kTrue);
    case 'f':
      return LexLiteral("false", Token::kFalse);
    case 'n':
      return LexLiteral("null", Token::kNull);
    default:
      if (c == '-' || IsDigit(c)) return LexNumber();
      return FailAt(pos_, "looking for beginning of value");
  }
}

Token JsonReader::Key() {
  if (text_[pos_] != '"') return FailAt(pos_, "looking for beginning of object key string");
  if (LexString(Token::kKey) == Token::kError) return Token::kError;
  // The key's span covers its quoted name only. pos_ moves on past the colon, so the next token is
  // the value.
  const size_t start = start_, end = end_;
  SkipSpace();
  if (pos_ >= text_.size()) return FailEof();
  if (text_[pos_] != ':') return FailAt(pos_, "after object key");
  ++pos_;
  start_ = start;
  end_ = end;
  expect_ = Expect::kValue;
  return token_ = Token::kKey;
}

// pos_ is at the opening quote. Escapes are only checked here; Unquote decodes them later. A key
// bypasses Scalar because it is not a value: expect_ and top_scalar_ stay as Key sets them.
Token JsonReader::LexString(Token t) {
  const size_t n = text_.size();
  size_t i = pos_ + 1;
  while (true) {
    if (i >= n) return FailEof();
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20) return FailAt(i, "in string literal");
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) return FailEof();
    const char e = text_[i + 1];
    if (e == 'u') {
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (k >= n) return FailEof();
        if (!IsHex(text_[k])) return FailAt(k, "in \\u hexadecimal character escape");
      }
      i += 6;
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      i += 2;
    } else {
      return FailAt(i + 1, "in string escape code");
    }
  }
  if (t == Token::kKey) {
    start_ = pos_;
    end_ = pos_ = i + 1;
    return token_ = t;
  }
  return Scalar(t, i + 1);
}

// The number ends at the first byte that cannot continue it; Next or Done then judges that byte.
Token JsonReader::LexNumber() {
  const size_t n = text_.size();
  size_t i = pos_;
  const auto digits = [&] {
    while (i < n && IsDigit(text_[i])) ++i;
  };
  if (text_[i] == '-') {
    if (++i >= n) return FailEof();
    if (!IsDigit(text_[i])) return FailAt(i, "in numeric literal");
  }
  // A leading zero takes no more digits, so in "[01]" the number is 0 and "1" fails after the
  // array element.
  if (text_[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < n && text_[i] == '.') {
    if (++i >= n) return FailEof();
    if (!IsDigit(text_[i])) return FailAt(i, "after decimal point in numeric literal");
    digits();
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    if (++i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n) return FailEof();
    if (!IsDigit(text_[i])) return FailAt(i, "in exponent of numeric literal");
    digits();
  }
  return Scalar(Token::kNumber, i);
}

// Value has matched the first letter; the remaining letters are compared one by one.
Token JsonReader::LexLiteral(std::string_view word, Token t) {
  for (size_t k = 1; k < word.size(); ++k) {
    const size_t i = pos_ + k;
    if (i >= text_.size()) return FailEof();
    if (text_[i] != word[k]) {
      return FailAt(i, "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
  }
  return Scalar(t, pos_ + word.size());
}

// outer is the parent's depth, reached again only when this container's own end token is read. An
// error ends the loop and leaves the sticky error set.
void JsonReader::SkipValue() {
  if (token_ != Token::kBeginObject && token_ != Token::kBeginArray) return;
  const size_t outer = stack_.size() - 1;
  while (Next() != Token::kError) {
    if ((token_ == Token::kEndObject || token_ == Token::kEndArray) && stack_.size() == outer) return;
  }
}

// Valid only when the current token is a string or key, whose span includes both quotes.
std::string JsonReader::Unquote() const {
  std::string out;
  // The reader has checked the escapes already.
  UnescapeJsonString(text_.substr(start_ + 1, end_ - start_ - 2), out, BadUtf8::kReplace);
  return out;
}

}  // namespace utils
