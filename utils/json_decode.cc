/*
 * Decodes JsonReader tokens into scalars, records and any-JSON values, and folds member names so
 * they can match regardless of case. JsonDecoder carries the reader, the path of pushed field
 * names and the first type error. Codecs walk containers with NextElement and NextMember, and call
 * Mismatch to record a type error and skip the value. Any builds nlohmann values in place and
 * releases them from the leaves up when an exception unwinds. Finish reads past the top value and
 * answers a syntax error ahead of any type error.
 */
#include "utils/json_decode.h"

#include <algorithm>

#include "utils/utf8.h"

namespace utils {
namespace {

using Token = JsonReader::Token;

// A true or false token is "bool", and every token not listed, null included, is "null".
std::string_view KindName(Token t) {
  switch (t) {
    case Token::kBeginObject:
      return "object";
    case Token::kBeginArray:
      return "array";
    case Token::kString:
      return "string";
    case Token::kNumber:
      return "number";
    case Token::kTrue:
    case Token::kFalse:
      return "bool";
    default:
      return "null";
  }
}

// A valid JSON number as a double; none when it overflows. An underflow is
// zero, as a parser that rounds would have it.
std::optional<double> ParseJsonDouble(std::string_view raw) {
  double v = 0;
  const char* last = raw.data() + raw.size();
  const auto [end, ec] = std::from_chars(raw.data(), last, v);
  if (ec == std::errc() && end == last) return v;
  // Only an out-of-range result is looked at further; it is an underflow exactly when the leading
  // significant digit lies right of the point.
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
    // Clamping at a billion while accumulating keeps huge exponents from overflowing int64 and
    // still decides the case.
    for (char c : ex) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (neg) exponent = -exponent;
  }
  // Where the leading significant digit stands relative to the point: a
  // number of magnitude 1 or more can only have overflowed.
  const size_t point = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, point);
  int64_t position = static_cast<int64_t>(int_part.size());
  // For "0.000123e-400", int_part is "0" and frac is "000123", so position is -3 and -403 means
  // zero; for "12e400", 2 + 400 > 0 means overflow.
  if (int_part == "0") {
    const std::string_view frac = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
    position = -static_cast<int64_t>(std::min(frac.find_first_not_of('0'), frac.size()));
  }
  if (position + exponent > 0) return std::nullopt;
  // The sign is kept, so "-1e-400" gives -0.0.
  return negative ? -0.0 : 0.0;
}

// Only ASCII capitals, the Kelvin sign and long s change; the bytes of every other rune are copied
// as they stand.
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

// ---- JsonDecoder ----

JsonDecoder::JsonDecoder(std::string_view text, JsonInput input, std::string root_type)
    : reader_(text, input), root_type_(std::move(root_type)) {}

// A closing bracket ends the loop, and so does a syntax error, whose error stays in the reader for
// Finish.
bool JsonDecoder::NextElement() {
  const Token t = reader_.Next();
  return t != Token::kEndArray && t != Token::kError;
}

// The value's first token is read right after the key, so the caller's decode starts on it; any
// non-key token ends the loop.
bool JsonDecoder::NextMember(std::string& key) {
  if (reader_.Next() != Token::kKey) return false;
  key = reader_.Unquote();
  return reader_.Next() != Token::kError;
}

void JsonDecoder::Mismatch(std::string_view type, bool literal) {
  const Token t = reader_.token();
  // No error is recorded and nothing is skipped on a syntax-error token, so Finish answers that
  // syntax error.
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
  // The value is skipped even after an earlier type error, so decoding carries on at the next
  // member or element.
  reader_.SkipValue();
}

std::optional<double> JsonDecoder::Number() { return ParseJsonDouble(reader_.raw()); }

// Arrays are emptied from the back, and objects only after each member is released, so every
// nested container is empty before any destructor runs.
void ReleaseJson(nlohmann::json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    while (!items.empty()) {
      ReleaseJson(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    for (auto& [key, member] : members) ReleaseJson(member);
    members.clear();
  }
}

nlohmann::json JsonDecoder::Any() {
  nlohmann::json value;
  try {
    // If an allocation throws, the partly built value is released before rethrowing.
    AnyInto(value);
  } catch (...) {
    ReleaseJson(value);
    throw;
  }
  return value;
}

// Built in place: every member has its place in the value before it is
// decoded into it, so no part is ever held outside the value, which Any
// releases whole when an allocation fails. The recursion's frame holds only
// the member name: the steps that would inline large temporaries into it
// are kept out of line, so the deepest nesting accepted fits the smallest
// thread stack.
void JsonDecoder::AnyInto(nlohmann::json& out) {
  switch (reader_.token()) {
    case Token::kBeginObject: {
      MakeContainer(out, true);
      std::string key;
      while (NextMember(key)) AnyInto(MemberPlace(out, key));
      return;
    }
    case Token::kBeginArray:
      MakeContainer(out, false);
      while (NextElement()) AnyInto(ElementPlace(out));
      return;
    default:
      ScalarInto(out);
  }
}

void JsonDecoder::MakeContainer(nlohmann::json& out, bool object) {
  out = object ? nlohmann::json::object() : nlohmann::json::array();
}

nlohmann::json& JsonDecoder::MemberPlace(nlohmann::json& object, const std::string& key) {
  nlohmann::json& member = object[key];
  // A duplicate key lands in the same slot, so its earlier value is released and overwritten, and
  // the last one wins.
  ReleaseJson(member);  // a duplicate's earlier value, replaced
  return member;
}

nlohmann::json& JsonDecoder::ElementPlace(nlohmann::json& array) {
  auto& items = array.get_ref<nlohmann::json::array_t&>();
  items.emplace_back();
  return items.back();
}

void JsonDecoder::ScalarInto(nlohmann::json& out) {
  switch (reader_.token()) {
    case Token::kString:
      out = reader_.Unquote();
      return;
    case Token::kNumber:
      if (const auto v = Number()) {
        out = *v;
      } else {
        // An overflowing number becomes a type error that names the literal, and leaves null in
        // its slot.
        Mismatch("double", true);
        out = nullptr;
      }
      return;
    case Token::kTrue:
      out = true;
      return;
    case Token::kFalse:
      out = false;
      return;
    default:
      out = nullptr;
      return;
  }
}

Error JsonDecoder::Finish() {
  // One more token is read after the top value, unless an error already stopped the reader; a
  // syntax error there or earlier outranks the type error.
  if (!reader_.error()) reader_.Next();
  if (reader_.error()) return reader_.error();
  return type_error_;
}

// ---- Codecs ----

JsonCodec<bool> JsonBoolCodec() {
  return {"bool",
          [](JsonDecoder& d, bool& out) {
            switch (d.token()) {
              case Token::kTrue:
                out = true;
                break;
              case Token::kFalse:
                out = false;
                break;
              // Null leaves out unchanged.
              case Token::kNull:
                break;
              default:
                d.Mismatch("bool");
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
  return {"any",
          [](JsonDecoder& d, nlohmann::json& out) {
            // Releasing the old value first means assigning over it never makes its destructor
            // allocate.
            ReleaseJson(out);
            out = d.Any();
          },
          [](JsonWriter& w, const nlohmann::json& v) { w.Any(v); }, [](nlohmann::json& v) { ReleaseJson(v); }};
}

JsonCodec<RawJson> JsonRawCodec() {
  return {"raw JSON",
          [](JsonDecoder& d, RawJson& out) {
            JsonReader& r = d.reader();
            // The text between the value's start and the reader's end after skipping is kept with
            // its original spelling; on a syntax error out is left as it was.
            const size_t start = r.start();
            r.SkipValue();
            if (!r.error()) out.text = std::string(r.text().substr(start, r.end() - start));
          },
          [](JsonWriter& w, const RawJson& v) { w.Raw(v.text); }};
}

// ---- Field names ----

JsonFieldIndex::JsonFieldIndex(std::vector<std::string> names) : names_(std::move(names)) {
  // Folded names stay in field order, so a position found in either list names the same field.
  for (const auto& n : names_) folded_.push_back(FoldName(n));
}

int32_t JsonFieldIndex::Find(std::string_view key) const {
  // Every exact match is tried before any folded one: with fields "Port" and "port", the key
  // "port" gives 1.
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
  // Nothing is built when the very first token is a syntax error.
  if (d.reader().Next() != Token::kError) value = d.Any();
  Error err = d.Finish();
  // A syntax error that Finish finds after the value also discards what was built.
  if (d.syntax_failed()) value = nullptr;
  return {std::move(value), std::move(err)};
}

}  // namespace utils
