#pragma once

// The service's JSON helpers: the extended key-path search over raw text,
// whole-file readers, the set-file conversion and the merge of a document
// with its overrides by the outside merge script.
//
// All functions may run in several threads at once: they share no state,
// read files without locks and start their own processes or interpreters.
// None of them logs.

#include <string>
#include <string_view>

#include "utils/json_raw.h"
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

// Runs EntryPoint.getFullDynamicContent(baseJson, overridesJson) of
// $GWDIR/bin/mdc_obj_ops.bundle.js, read afresh, in an interpreter of its
// own, and answers the result converted to text (not checked to be JSON).
// Prints "Json was successfully merged with overrides" on standard output
// after a successful run. Errors: the script cannot be read, does not
// compile or throws. Waits for the script without a time limit.
Result<std::string> MergeJson(std::string_view base, std::string_view overrides);

}  // namespace utils
