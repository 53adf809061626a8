#include "utils/json_raw.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "utils/json_reader.h"

namespace utils {
namespace {

constexpr size_t kNone = std::string_view::npos;
constexpr std::string_view kKeyPathNotFound = "Key path not found";

enum CharClass : uint8_t { kPlain = 0, kBlank = 1, kPunct = 2 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (char c : {' ', '\t', '\n', '\r'}) t[static_cast<unsigned char>(c)] = kBlank;
  for (char c : {',', ':', '[', ']', '{', '}', '"'}) t[static_cast<unsigned char>(c)] = kPunct;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

uint8_t ClassOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }
bool IsBlank(char c) { return ClassOf(c) == kBlank; }
bool CanStartValue(char c) { return c == '"' || c == '{' || c == '[' || ClassOf(c) == kPlain; }

Error Malformed() { return Error("Malformed JSON"); }

// The scanning primitives. Positions are offsets into the text; kNone marks
// text that is not JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::string_view text() const { return t_; }
  bool At(size_t i, char c) const { return i < t_.size() && t_[i] == c; }

  size_t SkipBlanks(size_t i) const {
    while (i < t_.size() && IsBlank(t_[i])) ++i;
    return i;
  }

  // i at an opening quote: the position after the closing one.
  size_t SkipString(size_t i) const {
    const char* base = t_.data();
    const size_t n = t_.size();
    for (size_t j = i + 1; j < n;) {
      const void* hit = std::memchr(base + j, '"', n - j);
      if (hit == nullptr) return kNone;
      const size_t q = static_cast<size_t>(static_cast<const char*>(hit) - base);
      size_t slashes = 0;
      while (q - slashes > i + 1 && base[q - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return q + 1;
      j = q + 1;
    }
    return kNone;
  }

  // i just after a member's name: the start of its value.
  size_t SkipColon(size_t i) const {
    i = SkipBlanks(i);
    if (!At(i, ':')) return kNone;
    i = SkipBlanks(i + 1);
    return i < t_.size() && CanStartValue(t_[i]) ? i : kNone;
  }

  // i at a member's opening quote: the start of its value.
  size_t SkipName(size_t i) const {
    if (!At(i, '"') || (i = SkipString(i)) == kNone) return kNone;
    return SkipColon(i);
  }

  // i at the first byte of a value: the position after its last byte.
  // Nesting is tracked in a string of pending closers instead of recursion.
  size_t SkipValue(size_t i) const {
    std::string closers;
    for (;;) {
      if (i >= t_.size()) return kNone;
      const char c = t_[i];
      if (c == '{' || c == '[') {
        closers.push_back(c == '{' ? '}' : ']');
        i = SkipBlanks(i + 1);
        if (!At(i, closers.back())) {
          if (closers.back() == '}' && (i = SkipName(i)) == kNone) return kNone;
          continue;
        }
        closers.pop_back();
        ++i;
      } else if (c == '"') {
        if ((i = SkipString(i)) == kNone) return kNone;
      } else {
        const size_t start = i;
        while (i < t_.size() && ClassOf(t_[i]) == kPlain) ++i;
        if (i == start) return kNone;
      }
      // A value ended: close what it ends, or move to the next entry.
      for (;;) {
        if (closers.empty()) return i;
        i = SkipBlanks(i);
        if (At(i, closers.back())) {
          closers.pop_back();
          ++i;
          continue;
        }
        if (!At(i, ',')) return kNone;
        i = SkipBlanks(i + 1);
        if (closers.back() == '}' && (i = SkipName(i)) == kNone) return kNone;
        break;
      }
    }
  }

 private:
  std::string_view t_;
};

// The entries of one object or array, one at a time, so that a walk can
// stop at an entry and descend into it without scanning it twice.
class Entries {
 public:
  enum Step { kEntry, kEnd, kBad };

  // open: the position of the "{" or "[".
  Entries(const Scanner& s, size_t open) : s_(s), pos_(open + 1), closer_(s.text()[open] == '{' ? '}' : ']') {}

  Step Next() {
    if (value_ == kNone) {
      pos_ = s_.SkipBlanks(pos_);
      if (s_.At(pos_, closer_)) return kEnd;
    } else {
      const size_t end = ValueEnd();
      if (end == kNone) return kBad;
      pos_ = s_.SkipBlanks(end);
      if (s_.At(pos_, closer_)) return kEnd;
      if (!s_.At(pos_, ',')) return kBad;
      pos_ = s_.SkipBlanks(pos_ + 1);
    }
    size_t value = pos_;
    if (closer_ == '}') {
      const size_t name_end = s_.At(pos_, '"') ? s_.SkipString(pos_) : kNone;
      if (name_end == kNone || (value = s_.SkipColon(name_end)) == kNone) return kBad;
      name_ = s_.text().substr(pos_ + 1, name_end - pos_ - 2);
    } else if (pos_ >= s_.text().size() || !CanStartValue(s_.text()[pos_])) {
      return kBad;
    }
    value_ = value;
    end_ = kNone;
    ++count_;
    return kEntry;
  }

  // The current member's name as written (escapes undecoded).
  std::string_view name() const { return name_; }
  size_t value() const { return value_; }
  size_t ValueEnd() {
    if (end_ == kNone) end_ = s_.SkipValue(value_);
    return end_;
  }
  // After kEnd: the position of the closing bracket.
  size_t close() const { return pos_; }
  // Entries seen so far; 64 bits so that an index never wraps on 32-bit hosts.
  uint64_t count() const { return count_; }

 private:
  const Scanner& s_;
  size_t pos_;
  char closer_;
  std::string_view name_;
  size_t value_ = kNone;
  size_t end_ = kNone;
  uint64_t count_ = 0;
};

ValueKind KindOf(std::string_view token) {
  switch (token.front()) {
    case '"':
      return ValueKind::kString;
    case '{':
      return ValueKind::kObject;
    case '[':
      return ValueKind::kArray;
    case '-':
      return ValueKind::kNumber;
    default:
      break;
  }
  if (token.front() >= '0' && token.front() <= '9') return ValueKind::kNumber;
  if (token == "true" || token == "false") return ValueKind::kBoolean;
  if (token == "null") return ValueKind::kNull;
  return ValueKind::kUnknown;
}

// The raw value of the bytes [start, end): a string loses its quotes, a
// token of unknown kind has no bytes (an empty view at its place).
std::pair<std::string_view, ValueKind> RawOf(std::string_view text, size_t start, size_t end) {
  const std::string_view token = text.substr(start, end - start);
  const ValueKind kind = KindOf(token);
  if (kind == ValueKind::kString) return {token.substr(1, token.size() - 2), kind};
  if (kind == ValueKind::kUnknown) return {token.substr(0, 0), kind};
  return {token, kind};
}

// A member's name as written compared with a wanted name; nullopt when the
// name holds a malformed escape.
std::optional<bool> NameIs(std::string_view raw, std::string_view want, std::string& scratch) {
  if (raw.find('\\') == std::string_view::npos) return raw == want;
  // Escapes only shorten a name.
  if (raw.size() < want.size()) return false;
  if (!UnescapeJsonString(raw, scratch, BadUtf8::kKeep)) return std::nullopt;
  return scratch == want;
}

// Where a walk along a key path ended.
struct Location {
  size_t depth = 0;  // components found
  size_t start = 0;  // the deepest value found, as written: [start, end)
  size_t end = 0;
  ValueKind kind = ValueKind::kNotFound;
  // When that value is an object in which the next component is missing.
  size_t close = kNone;
  bool has_members = false;
};

Result<Location> Locate(std::string_view text, const KeyPath& path) {
  const Scanner s(text);
  size_t i = s.SkipBlanks(0);
  if (i >= text.size() || !CanStartValue(text[i])) return {{}, Malformed()};
  Location loc;
  std::string scratch;
  for (; loc.depth < path.size(); ++loc.depth) {
    const char open = text[i];
    if (open != '{' && open != '[') break;
    const std::string& component = path[loc.depth];
    std::optional<int64_t> index;
    if (open == '[') {
      index = ParseIndex(component);
      if (!index || *index < 0) break;
    }
    Entries entries(s, i);
    Entries::Step step = Entries::kEnd;
    bool found = false;
    while (!found && (step = entries.Next()) == Entries::kEntry) {
      if (open == '[') {
        found = entries.count() - 1 == static_cast<uint64_t>(*index);
      } else {
        const std::optional<bool> same = NameIs(entries.name(), component, scratch);
        if (!same) return {{}, Malformed()};
        found = *same;
      }
    }
    if (!found) {
      if (step == Entries::kBad) return {{}, Malformed()};
      loc.start = i;
      loc.end = entries.close() + 1;
      loc.kind = open == '{' ? ValueKind::kObject : ValueKind::kArray;
      loc.close = entries.close();
      loc.has_members = entries.count() > 0;
      return {loc, {}};
    }
    i = entries.value();
  }
  loc.start = i;
  loc.end = s.SkipValue(i);
  if (loc.end == kNone) return {{}, Malformed()};
  loc.kind = KindOf(text.substr(i, loc.end - i));
  return {loc, {}};
}

void AppendQuotedName(std::string& out, std::string_view name) {
  out.push_back('"');
  for (const char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\":";
}

// The members path[from..] around value, written without blanks: an index
// wraps in brackets, a name in an object; the first component brings no
// braces of its own.
std::string MissingPart(const KeyPath& path, size_t from, std::string_view value) {
  std::string out;
  std::string closers;
  for (size_t k = from; k < path.size(); ++k) {
    if (IsIndexComponent(path[k])) {
      out.push_back('[');
      closers.push_back(']');
    } else {
      if (k > from) {
        out.push_back('{');
        closers.push_back('}');
      }
      AppendQuotedName(out, path[k]);
    }
  }
  out += value;
  out.append(closers.rbegin(), closers.rend());
  return out;
}

std::string Splice(std::string_view text, size_t from, size_t to, std::string_view a, std::string_view b = {},
                   std::string_view c = {}) {
  std::string out;
  out.reserve(text.size() - (to - from) + a.size() + b.size() + c.size());
  out.append(text.substr(0, from)).append(a).append(b).append(c).append(text.substr(to));
  return out;
}

// The N-th member of an object, counted from 0.
SearchResult MemberAt(std::string_view text, ValueKind kind, std::string_view component) {
  const std::optional<int64_t> n = ParseIndex(component);
  if (!n) return {ValueKind::kUnknown, {}};
  if (kind != ValueKind::kObject || *n < 0) return {};
  SearchResult found;
  uint64_t position = 0;
  // The "stop" error only ends the walk at the member wanted; it is not a failure.
  static_cast<void>(VisitMembers(text, [&](std::string_view, std::string_view value, ValueKind member_kind) -> Error {
    if (position++ != static_cast<uint64_t>(*n)) return {};
    found = {member_kind, value};
    return Error("stop");
  }));
  return found;
}

}  // namespace

bool IsIndexComponent(std::string_view c) { return c.size() > 2 && c.front() == '[' && c.back() == ']'; }

std::optional<int64_t> ParseIndex(std::string_view c) {
  if (c.size() < 2 || c.front() != '[' || c.back() != ']') return std::nullopt;
  std::string_view digits = c.substr(1, c.size() - 2);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

KeyPath SplitKeyPath(std::string_view text) {
  KeyPath out;
  for (size_t from = 0;;) {
    const size_t slash = text.find('/', from);
    out.emplace_back(text.substr(from, slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

RawValue RawRead(std::string_view text, const KeyPath& path) {
  auto [loc, err] = Locate(text, path);
  if (err) return {{}, ValueKind::kNotFound, std::move(err)};
  if (loc.depth < path.size()) return {{}, ValueKind::kNotFound, Error(std::string(kKeyPathNotFound))};
  auto [value, kind] = RawOf(text, loc.start, loc.end);
  if (kind == ValueKind::kUnknown) return {value, kind, Error("Unknown value type")};
  return {value, kind, {}};
}

ValueKind FirstValueKind(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size() || !CanStartValue(text[i])) return ValueKind::kNotFound;
  size_t end = i + 1;
  if (ClassOf(text[i]) == kPlain) {
    while (end < text.size() && ClassOf(text[end]) == kPlain) ++end;
  }
  return KindOf(text.substr(i, end - i));
}

Result<bool> RawReadBoolean(std::string_view text, const KeyPath& path) {
  auto [value, kind, err] = RawRead(text, path);
  if (err) return {false, std::move(err)};
  if (kind != ValueKind::kBoolean) return {false, Error("Value is not a boolean: " + std::string(value))};
  return {value == "true", {}};
}

Result<std::string> RawEdit(std::string_view text, std::string_view value_text, const KeyPath& path) {
  if (path.empty()) return {{}, Error(std::string(kKeyPathNotFound))};
  auto [loc, err] = Locate(text, path);
  if (err) return {{}, std::move(err)};
  if (loc.depth == path.size()) return {Splice(text, loc.start, loc.end, value_text), {}};

  const bool index_first = IsIndexComponent(path[loc.depth]);
  const std::string part = MissingPart(path, loc.depth, value_text);
  if (loc.kind == ValueKind::kObject && (loc.depth == 0 || loc.has_members)) {
    // A bare element among an object's members would not be JSON.
    if (index_first) return {{}, Error("Cannot add an array element to an object")};
    // At the top the member goes before the text's last non-blank byte,
    // which in a JSON document is the object's closing brace.
    size_t at = loc.close;
    if (loc.depth == 0) {
      at = text.size() - 1;
      while (IsBlank(text[at])) --at;
    }
    return {Splice(text, at, at, loc.has_members ? "," : "", part), {}};
  }
  if (loc.depth == 0) return {{}, Error(std::string(kKeyPathNotFound))};
  if (index_first) return {Splice(text, loc.start, loc.end, part), {}};
  return {Splice(text, loc.start, loc.end, "{", part, "}"), {}};
}

Error VisitMembers(std::string_view text, const MemberVisitor& visit) {
  const Scanner s(text);
  const size_t open = s.SkipBlanks(0);
  if (!s.At(open, '{')) return Error("Value is not an object");
  Entries entries(s, open);
  std::string scratch;
  for (;;) {
    const Entries::Step step = entries.Next();
    if (step == Entries::kEnd) return {};
    const size_t end = step == Entries::kEntry ? entries.ValueEnd() : kNone;
    if (end == kNone) return Malformed();
    std::string_view name = entries.name();
    if (name.find('\\') != std::string_view::npos) {
      if (!UnescapeJsonString(name, scratch, BadUtf8::kKeep)) return Malformed();
      name = scratch;
    }
    auto [value, kind] = RawOf(text, entries.value(), end);
    if (Error err = visit(name, value, kind)) return err;
  }
}

Error VisitElements(std::string_view text, const ElementVisitor& visit) {
  const Scanner s(text);
  const size_t open = s.SkipBlanks(0);
  if (!s.At(open, '[')) return Error("Value is not an array");
  Entries entries(s, open);
  for (;;) {
    const Entries::Step step = entries.Next();
    if (step == Entries::kEnd) return {};
    const size_t end = step == Entries::kEntry ? entries.ValueEnd() : kNone;
    if (end == kNone) return Malformed();
    auto [value, kind] = RawOf(text, entries.value(), end);
    visit(value, kind);
  }
}

SearchResult SearchJsonPath(std::string_view text, const KeyPath& path) {
  // The first significant bytes give the kind: reading the whole document
  // for it would double the cost of every search, and a document that is
  // malformed after the wanted value would lose its kind.
  ValueKind kind = FirstValueKind(text);
  std::string_view current = text;
  KeyPath one(1);
  for (const std::string& component : path) {
    one[0] = component;
    SearchResult step;
    const bool indexed = IsIndexComponent(component);
    if (kind == ValueKind::kArray && !indexed) {
      // A malformed element is skipped: the walk goes on to the next one.
      static_cast<void>(VisitElements(current, [&](std::string_view element, ValueKind) {
        RawValue found = RawRead(element, one);
        if (found.error.ok()) step = {found.kind, found.value};
      }));
    } else if (kind != ValueKind::kArray && indexed) {
      step = MemberAt(current, kind, component);
    } else {
      RawValue found = RawRead(current, one);
      step = {found.kind, found.value};
    }
    if (step.kind == ValueKind::kNotFound || step.kind == ValueKind::kUnknown) return {step.kind, {}};
    kind = step.kind;
    current = step.value;
  }
  return {kind, current};
}

}  // namespace utils
