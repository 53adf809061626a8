#pragma once

// The service's JSON helpers: the extended key-path search over raw text,
// whole-file readers, the set-file conversion and the merge of a document
// with its overrides by the outside merge script.
//
// All functions may run in several threads at once: they share no state,
// read files without locks and start their own processes or interpreters.
// None of them logs.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "utils/json_raw.h"
#include "utils/limits.h"
#include "utils/process.h"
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

// ReadJsonFile, then CompactJson; a compaction failure prints nothing.
Result<std::string> ReadJsonFileCompact(const std::string& path);

// text without the white space outside its strings; strings stay byte for
// byte. An error and no text when text is not exactly one JSON value.
Result<std::string> CompactJson(std::string_view text);

// Runs $GWDIR/bin/tolvane -i set_path -o json_path (an argument vector, no
// shell, since the paths may come from a request). The tool's output is
// dropped; answers the runner's error.
Error ConvertSetFileToJSON(const std::string& set_path, const std::string& json_path,
                           CommandRunner& runner = SystemRunner());

// What a merge script may take.
struct MergeLimits {
  std::chrono::milliseconds deadline = MergeDeadline();
  std::size_t memory_cap = kMergeMemoryCap;
};

// Runs EntryPoint.getFullDynamicContent(baseJson, overridesJson) of
// $GWDIR/bin/mdc_obj_ops.bundle.js, read afresh, in an interpreter of its
// own that holds only the standard built-in objects and those two globals,
// and answers the result converted to text (not checked to be JSON) as
// UTF-8 (see CesuToUtf8). Prints "Json was successfully merged with
// overrides" on standard output after a successful run. Errors: the script
// cannot be read, does not compile or throws; it runs past limits.deadline
// ("merge script <path>: did not end within 30s, ...") or its interpreter
// needs more than limits.memory_cap ("... used more than 256 MiB of memory,
// stopped"). The interpreter runs in a child process, so neither limit
// touches the service's own threads or memory.
Result<std::string> MergeJson(std::string_view base, std::string_view overrides);
Result<std::string> MergeJson(std::string_view base, std::string_view overrides, const MergeLimits& limits);

// The interpreter's string bytes as UTF-8: a surrogate pair written as two
// three-byte sequences (CESU-8) becomes the one four-byte sequence of its
// code point, and a lone surrogate becomes U+FFFD; every other byte,
// U+2028 and U+2029 included, is kept.
std::string CesuToUtf8(std::string_view text);

}  // namespace utils
