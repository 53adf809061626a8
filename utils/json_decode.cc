#include "utils/json_decode.h"

#include <algorithm>

namespace utils {
namespace {

using Token = JsonReader::Token;

// Deep enough for any file the service reads; bounds the recursion of the
// decoders that build values.
constexpr size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char32_t Hex4(std::string_view s) {
  char32_t r = 0;
  for (char c : s.substr(0, 4)) {
    const char32_t d = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    r = r << 4 | d;
  }
  return r;
}

// The offending byte as error messages show it: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  std::string out = "'";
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

std::string_view KindName(Token t) {
  switch (t) {
    case Token::kBeginObject: return "object";
    case Token::kBeginArray: return "array";
    case Token::kString: return "string";
    case Token::kNumber: return "number";
    case Token::kTrue:
    case Token::kFalse: return "bool";
    default: return "null";
  }
}

// A valid JSON number as a double; none when it overflows. An underflow is
// zero, as a parser that rounds would have it.
std::optional<double> ParseJsonDouble(std::string_view raw) {
  double v = 0;
  const char* last = raw.data() + raw.size();
  const auto [end, ec] = std::from_chars(raw.data(), last, v);
  if (ec == std::errc() && end == last) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  const bool negative = raw.front() == '-';
  const std::string_view digits = raw.substr(negative ? 1 : 0);
  const size_t e = digits.find_first_of("eE");
  const std::string_view mantissa = digits.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = digits.substr(e + 1);
    const bool neg = ex.front() == '-';
    if (ex.front() == '-' || ex.front() == '+') ex.remove_prefix(1);
    for (char c : ex) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (neg) exponent = -exponent;
  }
  // Where the leading significant digit stands relative to the point: a
  // number of magnitude 1 or more can only have overflowed.
  const size_t point = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, point);
  int64_t position = static_cast<int64_t>(int_part.size());
  if (int_part == "0") {
    const std::string_view frac = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
    position = -static_cast<int64_t>(std::min(frac.find_first_not_of('0'), frac.size()));
  }
  if (position + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

std::string FoldName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const Utf8Rune u = DecodeUtf8(s, i);
    if (u.rune < 0x80) {
      out += static_cast<char>(u.rune >= 'A' && u.rune <= 'Z' ? u.rune + ('a' - 'A') : u.rune);
    } else if (u.rune == 0x212a) {  // KELVIN SIGN folds to k
      out += 'k';
    } else if (u.rune == 0x17f) {  // LATIN SMALL LETTER LONG S folds to s
      out += 's';
    } else {
      out.append(s.substr(i, u.size));
    }
    i += u.size;
  }
  return out;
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

// ---- JsonReader ----

JsonReader::JsonReader(std::string_view text, JsonInput input) : text_(text), input_(input) {}

void JsonReader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

Token JsonReader::Fail(std::string message) {
  error_ = Error(std::move(message));
  start_ = end_ = pos_;
  return token_ = Token::kError;
}

Token JsonReader::FailAt(size_t pos, std::string_view context) {
  pos_ = pos;
  return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(text_[pos])) + " " +
              std::string(context));
}

Token JsonReader::FailEof() {
  if (input_ == JsonInput::kWhole) return Fail("unexpected end of JSON input");
  // A reader of a stream tells an empty one from one cut short.
  const bool empty = text_.find_first_not_of(" \t\n\r") == std::string_view::npos;
  return Fail(empty ? "EOF" : "unexpected EOF");
}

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
      if (c == (stack_.back() ? '}' : ']')) break;
      return FailAt(pos_, stack_.back() ? "after object key:value pair" : "after array element");
    case Expect::kDone:
      return Done();
  }
  // The closing bracket of the innermost container.
  const bool object = stack_.back();
  stack_.pop_back();
  return Scalar(object ? Token::kEndObject : Token::kEndArray, pos_ + 1);
}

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
      if (stack_.size() >= kMaxDepth) return FailAt(pos_, "exceeded max depth");
      stack_.push_back(c == '{');
      start_ = pos_;
      end_ = ++pos_;
      expect_ = c == '{' ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
      return token_ = c == '{' ? Token::kBeginObject : Token::kBeginArray;
    case '"': return LexString(Token::kString);
    case 't': return LexLiteral("true", Token::kTrue);
    case 'f': return LexLiteral("false", Token::kFalse);
    case 'n': return LexLiteral("null", Token::kNull);
    default:
      if (c == '-' || IsDigit(c)) return LexNumber();
      return FailAt(pos_, "looking for beginning of value");
  }
}

Token JsonReader::Key() {
  if (text_[pos_] != '"') return FailAt(pos_, "looking for beginning of object key string");
  if (LexString(Token::kKey) == Token::kError) return Token::kError;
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

void JsonReader::SkipValue() {
  if (token_ != Token::kBeginObject && token_ != Token::kBeginArray) return;
  const size_t outer = stack_.size() - 1;
  while (Next() != Token::kError) {
    if ((token_ == Token::kEndObject || token_ == Token::kEndArray) && stack_.size() == outer) return;
  }
}

std::string JsonReader::Unquote() const {
  const std::string_view s = text_.substr(start_ + 1, end_ - start_ - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Rune u = DecodeUtf8(s, i);
      if (u.size == 1) {
        AppendUtf8(out, 0xfffd);
      } else {
        out.append(s.substr(i, u.size));
      }
      i += u.size;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r = Hex4(s.substr(i));
        i += 4;
        if (r >= 0xd800 && r < 0xe000) {
          // Only a high surrogate escape followed by a low one makes a character.
          const bool pair = r < 0xdc00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u';
          const char32_t low = pair ? Hex4(s.substr(i + 2)) : 0;
          if (low >= 0xdc00 && low < 0xe000) {
            r = 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00);
            i += 6;
          } else {
            r = 0xfffd;
          }
        }
        AppendUtf8(out, r);
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
  return out;
}

// ---- JsonDecoder ----

JsonDecoder::JsonDecoder(std::string_view text, JsonInput input, std::string root_type)
    : reader_(text, input), root_type_(std::move(root_type)) {}

bool JsonDecoder::NextElement() {
  const Token t = reader_.Next();
  return t != Token::kEndArray && t != Token::kError;
}

bool JsonDecoder::NextMember(std::string& key) {
  if (reader_.Next() != Token::kKey) return false;
  key = reader_.Unquote();
  return reader_.Next() != Token::kError;
}

void JsonDecoder::Mismatch(std::string_view type, bool literal) {
  const Token t = reader_.token();
  if (t == Token::kError) return;
  if (!type_error_) {
    std::string msg = "json: cannot unmarshal " + std::string(KindName(t));
    if (literal) msg.append(" ").append(reader_.raw());
    if (path_.empty()) {
      msg += " into value";
    } else {
      msg += " into field " + root_type_;
      for (const auto& p : path_) msg += "." + p;
    }
    msg.append(" of type ").append(type);
    type_error_ = Error(std::move(msg));
  }
  reader_.SkipValue();
}

std::optional<double> JsonDecoder::Number() { return ParseJsonDouble(reader_.raw()); }

nlohmann::json JsonDecoder::Any() {
  switch (reader_.token()) {
    case Token::kBeginObject: {
      nlohmann::json obj = nlohmann::json::object();
      std::string key;
      while (NextMember(key)) obj[key] = Any();
      return obj;
    }
    case Token::kBeginArray: {
      nlohmann::json arr = nlohmann::json::array();
      while (NextElement()) arr.push_back(Any());
      return arr;
    }
    case Token::kString: return reader_.Unquote();
    case Token::kNumber:
      if (const auto v = Number()) return *v;
      Mismatch("double", true);
      return nullptr;
    case Token::kTrue: return true;
    case Token::kFalse: return false;
    default: return nullptr;
  }
}

Error JsonDecoder::Finish() {
  if (!reader_.error()) reader_.Next();
  if (reader_.error()) return reader_.error();
  return type_error_;
}

// ---- Codecs ----

JsonCodec<bool> JsonBoolCodec() {
  return {"bool",
          [](JsonDecoder& d, bool& out) {
            switch (d.token()) {
              case Token::kTrue: out = true; break;
              case Token::kFalse: out = false; break;
              case Token::kNull: break;
              default: d.Mismatch("bool");
            }
          },
          [](JsonWriter& w, const bool& v) { w.Bool(v); }};
}

JsonCodec<double> JsonDoubleCodec() {
  return {"double",
          [](JsonDecoder& d, double& out) {
            if (d.token() == Token::kNull) return;
            if (d.token() != Token::kNumber) return d.Mismatch("double");
            if (const auto v = d.Number()) {
              out = *v;
            } else {
              d.Mismatch("double", true);
            }
          },
          [](JsonWriter& w, const double& v) { w.Double(v); }};
}

JsonCodec<std::string> JsonStringCodec() {
  return {"string",
          [](JsonDecoder& d, std::string& out) {
            if (d.token() == Token::kString) {
              out = d.reader().Unquote();
            } else if (d.token() != Token::kNull) {
              d.Mismatch("string");
            }
          },
          [](JsonWriter& w, const std::string& v) { w.String(v); }};
}

JsonCodec<nlohmann::json> JsonAnyCodec() {
  return {"any", [](JsonDecoder& d, nlohmann::json& out) { out = d.Any(); },
          [](JsonWriter& w, const nlohmann::json& v) { w.Any(v); }};
}

JsonCodec<RawJson> JsonRawCodec() {
  return {"raw JSON",
          [](JsonDecoder& d, RawJson& out) {
            JsonReader& r = d.reader();
            const size_t start = r.start();
            r.SkipValue();
            if (!r.error()) out.text = std::string(r.text().substr(start, r.end() - start));
          },
          [](JsonWriter& w, const RawJson& v) { w.Raw(v.text); }};
}

// ---- Field names ----

JsonFieldIndex::JsonFieldIndex(std::vector<std::string> names) : names_(std::move(names)) {
  for (const auto& n : names_) folded_.push_back(FoldName(n));
}

int32_t JsonFieldIndex::Find(std::string_view key) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == key) return static_cast<int32_t>(i);
  }
  const std::string folded = FoldName(key);
  for (size_t i = 0; i < folded_.size(); ++i) {
    if (folded_[i] == folded) return static_cast<int32_t>(i);
  }
  return -1;
}

Result<nlohmann::json> DecodeAny(std::string_view text, JsonInput input) {
  JsonDecoder d(text, input, "any");
  nlohmann::json value;
  if (d.reader().Next() != Token::kError) value = d.Any();
  Error err = d.Finish();
  if (d.syntax_failed()) value = nullptr;
  return {std::move(value), std::move(err)};
}

}  // namespace utils
