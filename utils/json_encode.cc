/*
 * Turns values and JSON text into output text under fixed escaping and number rules. JsonWriter
 * builds the text in out_, and levels_ holds one entry per open object or array, recording whether
 * it has an entry yet. BeforeValue uses that record, together with after_key_, to place commas,
 * line breaks and indentation before each value. JsonReformatter feeds JsonReader tokens through
 * the same writer, so IndentJson, CompactJson and Raw get the same spacing as built values. Only
 * the first failure is kept in error_, and it surfaces at Finish.
 */
#include "utils/json_encode.h"

#include <charconv>
#include <cmath>

#include "utils/file.h"
#include "utils/json_reader.h"
#include "utils/utf8.h"

namespace utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits; fixed notation for exponents in [-6, 21) and
// exponent notation otherwise, with a negative exponent's leading zero
// dropped (1e-07 is written 1e-7) but a positive one kept at two digits.
void AppendDouble(std::string& out, double v) {
  char buf[32];
  // With no precision given, to_chars writes the shortest digits that read back as v, always in
  // the form d.ddde±XX; for example, 1234.5 becomes "1.2345e+03".
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const double abs = std::fabs(v);
  // Zero takes the fixed path: "0e+00" comes out as "0".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    const size_t n = s.size();
    // to_chars pads the exponent to at least two digits. Only a negative one with a leading zero
    // is shortened: "1e-07" becomes "1e-" plus "7". "1e-100" and "1e+21" are copied unchanged.
    if (s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2)).push_back(s[n - 1]);
    } else {
      out.append(s);
    }
    return;
  }
  // Fixed notation from the same digits: to_chars' own fixed form would
  // print a large integer's exact digits, not the shortest ones.
  const size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The mantissa without its point, so "1.2345" gives "12345".
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  int32_t exp = 0;
  // from_chars does not accept a leading '+', so it is skipped. A '-' is left for from_chars to
  // read as the sign.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < 0) {
    // For 1.25e-03, digits "125" and exp -3 give "0." plus two zeros plus "125", which is
    // "0.00125".
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
    return;
  }
  // For 1.2345e+03, int_len is 4, so the output is "1234.5". For 1e+02, digits "1" is padded to
  // "100".
  const auto int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits).append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len).append(".").append(digits, int_len);
  }
}

// A string token copied as written, except that the characters the encoder
// always escapes are escaped here too.
void AppendEscapedToken(std::string& out, std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == '\xe2' && i + 2 < token.size() && token[i + 1] == '\x80' &&
               (token[i + 2] == '\xa8' || token[i + 2] == '\xa9')) {
      out += token[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

}  // namespace

// Feeds the tokens of JSON text into a writer, which re-spaces them.
class JsonReformatter {
 public:
  // escape: apply the encoder's escapes to string tokens (for embedded
  // values); trailing: keep the white space after the value; max_depth: the
  // reader's nesting limit.
  static Error Append(JsonWriter& w, std::string_view json, bool escape, bool trailing,
                      size_t max_depth = kJsonMaxDepth) {
    JsonReader r(json, JsonInput::kWhole, max_depth);
    // A whole document comes out about as long as it went in; growing the
    // output step by step would copy a large one many times over.
    if (w.out_.empty()) w.out_.reserve(json.size());
    // The writer's depth before this call. On a reader error, levels opened by this call are
    // dropped, so a failed Raw leaves the enclosing containers intact.
    const size_t base = w.levels_.size();
    // The end of the last token read. At kEnd, json.substr(last_end) is exactly the white space
    // after the value.
    size_t last_end = 0;
    while (true) {
      switch (r.Next()) {
        case JsonReader::Token::kBeginObject:
          w.BeginObject();
          break;
        case JsonReader::Token::kEndObject:
          w.EndObject();
          break;
        case JsonReader::Token::kBeginArray:
          w.BeginArray();
          break;
        case JsonReader::Token::kEndArray:
          w.EndArray();
          break;
        case JsonReader::Token::kKey:
          w.BeforeValue();
          // The raw key token already has its quotes and escapes, so it is copied rather than
          // re-encoded. after_key_ then stops the value's BeforeValue from adding a comma.
          AppendToken(w.out_, r.raw(), escape);
          w.out_ += w.indent_ ? ": " : ":";
          w.after_key_ = true;
          break;
        case JsonReader::Token::kString:
          w.BeforeValue();
          AppendToken(w.out_, r.raw(), escape);
          break;
        case JsonReader::Token::kNumber:
        case JsonReader::Token::kTrue:
        case JsonReader::Token::kFalse:
        case JsonReader::Token::kNull:
          w.BeforeValue();
          // Copied byte for byte, so 1.0 stays 1.0 rather than going through AppendDouble.
          w.out_ += r.raw();
          break;
        case JsonReader::Token::kEnd:
          if (trailing) w.out_ += json.substr(last_end);
          return Error();
        case JsonReader::Token::kError:
          w.levels_.resize(base);
          w.after_key_ = false;
          return r.error();
      }
      last_end = r.end();
    }
  }

 private:
  static void AppendToken(std::string& out, std::string_view token, bool escape) {
    if (escape) {
      AppendEscapedToken(out, token);
    } else {
      out += token;
    }
  }
};

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Printable ASCII other than the five escaped characters passes through unchanged.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out += static_cast<char>(c);
        continue;
      }
      out += '\\';
      switch (c) {
        case '"':
        case '\\':
          out += static_cast<char>(c);
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      continue;
    }
    const Utf8Rune u = DecodeUtf8(s, i);
    if (u.size == 1) {
      out += "\\ufffd";
    } else if (u.rune == 0x2028 || u.rune == 0x2029) {
      // Valid JSON, but line terminators to JavaScript.
      out += u.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, u.size));
    }
    i += u.size;
  }
  out += '"';
}

JsonWriter::JsonWriter(std::optional<JsonIndent> indent) : indent_(std::move(indent)) {}

// Indentation depth is the count of open levels. EndObject and EndArray pop before calling this,
// so a closer lines up with its opener.
void JsonWriter::NewLine() {
  if (!indent_) return;
  out_ += '\n';
  out_ += indent_->prefix;
  for (size_t i = 0; i < levels_.size(); ++i) out_ += indent_->indent;
}

// A member value follows its "key:" on the same line with no separator. A top-level value gets
// none at all. Inside a container, every entry after the first gets a comma, and each entry starts
// a new line.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  NewLine();
}

void JsonWriter::Fail(std::string message) {
  // Later failures are dropped, so Finish reports the first one.
  if (!error_) error_ = Error(std::move(message));
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  levels_.emplace_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.emplace_back();
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (levels_.empty()) {
    Fail("json: unbalanced end of object");
    return *this;
  }
  // Read before the pop. An empty container stays {} or [] with no line break inside.
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) NewLine();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (levels_.empty()) {
    Fail("json: unbalanced end of array");
    return *this;
  }
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) NewLine();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  // An int64 takes at most 20 characters with its sign, so 24 bytes is enough.
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    Fail(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    // null takes the value's place so the output stays balanced.
    return Null();
  }
  BeforeValue();
  AppendDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (json.empty()) return Null();
  const size_t mark = out_.size();
  const bool after_key = after_key_;
  // Snapshot of the position, the key state and the container's empty flag, so a failed Append can
  // undo every byte and flag it changed.
  const bool empty = levels_.empty() || levels_.back().empty;
  if (Error err = JsonReformatter::Append(*this, json, true, false)) {
    // Keep the output well formed; Finish fails anyway.
    out_.resize(mark);
    after_key_ = after_key;
    // BeforeValue may have cleared this flag. Restoring it lets the following Null decide
    // correctly whether it needs a comma.
    if (!levels_.empty()) levels_.back().empty = empty;
    Fail("json: invalid raw value: " + err.message());
    return Null();
  }
  return *this;
}

JsonWriter& JsonWriter::Any(const nlohmann::json& value) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null:
      return Null();
    case V::boolean:
      return Bool(*value.get_ptr<const nlohmann::json::boolean_t*>());
    case V::number_integer:
      // Every number goes through Double, so integer 3 prints as 3. Integers beyond 2^53 print as
      // the nearest double.
      return Double(static_cast<double>(*value.get_ptr<const nlohmann::json::number_integer_t*>()));
    case V::number_unsigned:
      return Double(static_cast<double>(*value.get_ptr<const nlohmann::json::number_unsigned_t*>()));
    case V::number_float:
      return Double(*value.get_ptr<const nlohmann::json::number_float_t*>());
    case V::string:
      return String(*value.get_ptr<const nlohmann::json::string_t*>());
    case V::object:
      // The object's map orders its keys bytewise already.
      BeginObject();
      for (const auto& [k, v] : value.items()) {
        Key(k);
        Any(v);
      }
      return EndObject();
    case V::array:
      BeginArray();
      for (const auto& v : value) Any(v);
      return EndArray();
    case V::binary:
    case V::discarded:
      break;
  }
  Fail("json: unsupported value type");
  return Null();
}

Result<std::string> JsonWriter::Finish() {
  // On failure the text is dropped and the first error is returned.
  if (error_) return {"", error_};
  return {std::move(out_), Error()};
}

Result<std::string> EncodeAny(const nlohmann::json& value, std::optional<JsonIndent> indent) {
  JsonWriter w(std::move(indent));
  w.Any(value);
  return w.Finish();
}

Result<std::string> IndentJson(std::string_view json, std::string_view prefix, std::string_view indent) {
  JsonWriter w(JsonIndent{std::string(prefix), std::string(indent)});
  // Tokens are kept unescaped, and trailing white space is kept.
  if (Error err = JsonReformatter::Append(w, json, false, true)) return {"", err};
  return w.Finish();
}

Result<std::string> CompactJson(std::string_view json) {
  JsonWriter w;
  // Nothing recursive is built from the tokens, so any depth is safe.
  if (Error err = JsonReformatter::Append(w, json, false, false, kJsonNoDepthLimit)) return {"", err};
  return w.Finish();
}

Result<std::string> ReadJsonFileCompact(const std::string& path) {
  auto [text, err] = ReadJsonFile(path);
  // A read failure is returned as is, without compaction.
  if (err) return {{}, std::move(err)};
  return CompactJson(text);
}

}  // namespace utils
