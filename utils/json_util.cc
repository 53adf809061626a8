#include "utils/json_util.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "utils/file.h"
#include "utils/json_encode.h"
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

Result<std::string> ReadJsonFileCompact(const std::string& path) {
  auto [text, err] = ReadJsonFile(path);
  if (err) return {{}, std::move(err)};
  return CompactJson(text);
}

}  // namespace utils
