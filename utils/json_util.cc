#include "utils/json_util.h"

#include "utils/file.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <utility>
#include <vector>

#include "utils/paths.h"
#include "utils/strings.h"

namespace utils {
namespace {

// The N-th member of an object, counted from 0.
SearchResult MemberAt(std::string_view text, ValueKind kind, std::string_view component) {
  const std::optional<int64_t> n = ParseIndex(component);
  if (!n) return {ValueKind::kUnknown, {}};
  if (kind != ValueKind::kObject || *n < 0) return {};
  SearchResult found;
  uint64_t position = 0;
  VisitMembers(text, [&](std::string_view, std::string_view value, ValueKind member_kind) -> Error {
    if (position++ != static_cast<uint64_t>(*n)) return {};
    found = {member_kind, value};
    return Error("stop");
  });
  return found;
}

// The strict JSON grammar, copying every byte outside blanks. Nesting is
// kept in a string of pending closers instead of recursion.
class Compactor {
 public:
  explicit Compactor(std::string_view text) : t_(text) { out_.reserve(text.size()); }

  Result<std::string> Run() {
    std::string closers;
    for (;;) {
      Blanks();
      if (i_ >= t_.size()) return Fail();
      const char c = t_[i_];
      if (c == '{' || c == '[') {
        Copy(1);
        closers.push_back(c == '{' ? '}' : ']');
        Blanks();
        if (!At(closers.back())) {
          if (closers.back() == '}' && !Name()) return Fail();
          continue;
        }
        Copy(1);
        closers.pop_back();
      } else if (!(c == '"' ? String() : Scalar())) {
        return Fail();
      }
      for (;;) {
        Blanks();
        if (closers.empty()) return i_ == t_.size() ? Result<std::string>{std::move(out_), {}} : Fail();
        if (At(closers.back())) {
          Copy(1);
          closers.pop_back();
          continue;
        }
        if (!At(',')) return Fail();
        Copy(1);
        Blanks();
        if (closers.back() == '}' && !Name()) return Fail();
        break;
      }
    }
  }

 private:
  Result<std::string> Fail() const {
    return {{}, Error("invalid JSON at offset " + std::to_string(i_))};
  }
  bool At(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool Digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }
  void Copy(size_t n) {
    out_.append(t_.substr(i_, n));
    i_ += n;
  }
  void Blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool Name() {
    if (!At('"') || !String()) return false;
    Blanks();
    if (!At(':')) return false;
    Copy(1);
    return true;
  }
  // A string, validated, copied as written.
  bool String() {
    const size_t start = i_++;
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') {
        out_.append(t_.substr(start, i_ - start));
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  // A number, true, false or null, as the grammar spells them.
  bool Scalar() {
    const size_t start = i_;
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        Copy(word.size());
        return true;
      }
    }
    if (At('-')) ++i_;
    if (At('0')) {
      ++i_;
    } else if (Digit()) {
      while (Digit()) ++i_;
    } else {
      return false;
    }
    if (At('.')) {
      ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    if (At('e') || At('E')) {
      ++i_;
      if (At('+') || At('-')) ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    out_.append(t_.substr(start, i_ - start));
    return true;
  }

  std::string_view t_;
  std::string out_;
  size_t i_ = 0;
};

}  // namespace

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
      VisitElements(current, [&](std::string_view element, ValueKind) {
        RawValue found = RawRead(element, one);
        if (found.error.ok()) step = {found.kind, found.value};
      });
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

Result<std::string> ReadJsonFile(const std::string& path) {
  auto [text, err, opened] = ReadWholeFile(path);
  if (err) {
    PrintLine(err.message());
    return {{}, std::move(err)};
  }
  return {std::move(text), {}};
}

Result<std::string> CompactJson(std::string_view text) { return Compactor(text).Run(); }

Result<std::string> ReadJsonFileCompact(const std::string& path) {
  auto [text, err] = ReadJsonFile(path);
  if (err) return {{}, std::move(err)};
  return CompactJson(text);
}

}  // namespace utils
