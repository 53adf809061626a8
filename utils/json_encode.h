#pragma once

// Writing JSON the way the service's peers expect it: table keys sorted
// bytewise, record members in declared order, "<", ">" and "&" written as
// \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8
// replaced by \ufffd, numbers of any-JSON values written as doubles in their
// shortest form (1.0 gives 1, 1e21 gives 1e+21, 1e-7 gives 1e-7).
//
// nlohmann::json serves only as the container of decoded any-JSON values;
// its own dump follows none of these rules and is not used for output.
//
// Nothing here keeps state between calls; a JsonWriter belongs to one thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace utils {

// Indented output: every member and array element on a line of its own,
// beginning with prefix and one indent per level of nesting; ": " after a
// member name; empty objects and arrays stay {} and []. The first line gets
// no prefix, so the text can be embedded in other indented text.
struct JsonIndent {
  std::string prefix;
  std::string indent = "\t";
};

// A streaming writer. The caller keeps the calls balanced (every Begin has
// its End, every member value follows its Key); the writer places commas,
// colons and line breaks itself.
class JsonWriter {
 public:
  // Compact output when indent is nullopt.
  explicit JsonWriter(std::optional<JsonIndent> indent = std::nullopt);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // NaN and the infinities have no JSON form: they make Finish fail.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Pre-encoded JSON, validated and re-spaced to fit the output (with the
  // escapes of String applied to "<", ">", "&", U+2028 and U+2029); empty
  // text is written as null. Invalid JSON makes Finish fail.
  JsonWriter& Raw(std::string_view json);
  // A decoded any-JSON value: objects sorted bytewise, every number as a
  // double. Binary and discarded values make Finish fail.
  JsonWriter& Any(const nlohmann::json& value);

  // The text written, or the first error met ("json: unsupported value: NaN").
  Result<std::string> Finish();

 private:
  friend class JsonReformatter;

  void BeforeValue();
  void NewLine();
  void Fail(std::string message);

  struct Level {
    bool empty = true;
  };
  std::optional<JsonIndent> indent_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  Error error_;
};

// Appends s to out as a quoted JSON string with the escapes described at the top.
void AppendJsonString(std::string& out, std::string_view s);

// The encoding of an any-JSON value, compact or indented.
Result<std::string> EncodeAny(const nlohmann::json& value, std::optional<JsonIndent> indent = std::nullopt);

// Re-indents JSON text without touching its tokens: strings and numbers keep
// their bytes as written (1.0 stays 1.0, "\u00e9" stays escaped), only the
// white space between tokens changes; leading white space is dropped and
// trailing white space kept. Text that is not exactly one JSON value is an
// error, and no text is answered.
Result<std::string> IndentJson(std::string_view json, std::string_view prefix = "", std::string_view indent = "\t");

// json without the white space outside its strings, tokens byte for byte as
// written, at any depth of nesting. Text that is not exactly one JSON value
// answers no text and the tokenizer's error ("invalid character ',' looking
// for beginning of value").
Result<std::string> CompactJson(std::string_view json);

// ReadJsonFile (utils/file.h), then CompactJson; a compaction failure prints
// nothing.
Result<std::string> ReadJsonFileCompact(const std::string& path);

}  // namespace utils
