#pragma once

// The service's JSON helpers: the extended key-path search over raw text and
// the whole-file readers.
//
// All functions may run in several threads at once: they share no state and
// read files without locks. None of them logs.

#include <string>
#include <string_view>

#include "utils/json_raw.h"
#include "utils/result.h"

namespace utils {

// A value found by SearchJsonPath; the view points into the searched text.
struct SearchResult {
  ValueKind kind = ValueKind::kNotFound;
  std::string_view value;
};

// Walks path through text. Beyond the raw read, a name met at an array is
// looked up in every element (the last element that has it wins), and an
// index "[N]" met at an object selects its N-th member. An empty path
// answers the kind of the text's first value and the whole text; a step that
// finds nothing answers no value and kind not found (kind unknown for an
// index that is not a number at an object, or a value of unknown kind).
SearchResult SearchJsonPath(std::string_view text, const KeyPath& path);

// The file's bytes, unchecked. On failure also prints the error's text
// ("open /x: no such file or directory") as one line on standard output.
Result<std::string> ReadJsonFile(const std::string& path);

// ReadJsonFile, then CompactJson (utils/json_encode.h); a compaction
// failure prints nothing.
Result<std::string> ReadJsonFileCompact(const std::string& path);

}  // namespace utils
