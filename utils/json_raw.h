#pragma once

// Raw key-path access to JSON text: reading, editing and visiting values in
// place, without decoding the document into records.
//
// Every function works on the caller's bytes. Views that they answer point
// into the text they were given, which must outlive them. The scanner keeps
// no state between calls and holds nesting on the heap, not on the call
// stack, so any depth of nesting is safe; all functions may run in several
// threads at once.
//
// The grammar here is not JsonReader's (utils/json_reader.h), and that is on
// purpose. A read checks only what it walks: the brackets, quotes, commas
// and colons of the members before the one it wants and of that value, and
// nothing after it, so a lookup costs the bytes up to its answer, strings
// are skipped with memchr, and a document broken past the answer still
// answers. Scalar tokens are not spelled out: a token that begins with a
// digit or "-" is a number whatever follows, and a token that is none of the
// known kinds is of kind unknown and comes with no value. The value kinds
// are defined by a value's first bytes in exactly this way, so the
// leniency is the contract, not a shortcut. Member names are compared after
// UnescapeJsonString, the reader's own unescaper. Text that must be JSON as a
// whole is checked with JsonReader (or CompactJson) first.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace utils {

enum class ValueKind { kNotFound, kString, kNumber, kObject, kArray, kBoolean, kNull, kUnknown };

// Components applied from the top of a document: a member name, or "[N]"
// for element N of an array.
using KeyPath = std::vector<std::string>;

// Whether a component is written as an index: longer than two bytes,
// between "[" and "]".
bool IsIndexComponent(std::string_view component);

// The N of a component written "[N]", N a decimal integer with an optional
// sign; nullopt when the component is not of that form or N does not fit.
std::optional<int64_t> ParseIndex(std::string_view component);

// Splits a key path written as one text at every "/" ("" is one empty
// component, "a/" ends with an empty one).
KeyPath SplitKeyPath(std::string_view text);

// A value found at a key path. A string comes without its quotes and with
// its escapes as written; a value of kind unknown comes with no bytes.
struct RawValue {
  std::string_view value;
  ValueKind kind = ValueKind::kNotFound;
  Error error;
};

// The value at path; an empty path reads the text's first value. Errors:
// "Key path not found" when nothing is selected (kind not found), another
// text when the walk meets text that is not JSON (kind not found) or selects
// a token of kind unknown (kind unknown).
RawValue RawRead(std::string_view text, const KeyPath& path);

// The kind of the text's first value judged from its first significant bytes
// alone (the token for true, false and null), without scanning the rest:
// text that is malformed further on keeps the kind it starts with. Kind not
// found for blank text or text that cannot start a value.
ValueKind FirstValueKind(std::string_view text);

// RawRead, then the value must be true or false, else the error
// "Value is not a boolean: " followed by the raw value.
Result<bool> RawReadBoolean(std::string_view text, const KeyPath& path);

// A new text with value_text written verbatim at path (a string value
// brings its own quotes): replacing the value there, or creating the
// missing members. The input is never modified, so several threads may edit
// one shared text at once. Errors: "Key path not found" for an empty path or
// when a missing member cannot be created (the text is not an object); an
// error, too, when the first missing component is an index that would land
// inside an object, and for text that is not JSON where the walk passes.
Result<std::string> RawEdit(std::string_view text, std::string_view value_text, const KeyPath& path);

// Called with a member's decoded name (valid only during the call), its raw
// value and kind; an error stops the visit.
using MemberVisitor = std::function<Error(std::string_view name, std::string_view value, ValueKind kind)>;
using ElementVisitor = std::function<void(std::string_view value, ValueKind kind)>;

// Visits the members of the object that text holds, in document order.
// Answers the visitor's error, or an error when text is not an object or a
// member is malformed (after visiting the members before it).
Error VisitMembers(std::string_view text, const MemberVisitor& visit);

// Visits the elements of the array that text holds, in order. A malformed
// element ends the visit with an error.
Error VisitElements(std::string_view text, const ElementVisitor& visit);

// A value found by SearchJsonPath; the view points into the searched text.
struct SearchResult {
  ValueKind kind = ValueKind::kNotFound;
  std::string_view value;
};

// Walks path through text: the raw read extended for documents whose arrays
// hold records. A name met at an array is looked up in every element (the
// last element that has it wins), and an index "[N]" met at an object
// selects its N-th member. An empty path answers the kind of the text's
// first value and the whole text; a step that finds nothing answers no value
// and kind not found (kind unknown for an index that is not a number at an
// object, or a value of unknown kind). Never an error: callers that need an
// object or an array test the kind.
SearchResult SearchJsonPath(std::string_view text, const KeyPath& path);

}  // namespace utils
