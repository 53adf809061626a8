/*
 * Tests the raw JSON path tools, which find, read and edit values by working on JSON text. A
 * KeyPath is a list of steps from SplitKeyPath. In RawRead and RawEdit, a step "[N]" indexes an
 * array, and any other step is a member name compared after its escapes are decoded. RawRead and
 * RawReadBoolean return the found value with an error, and RawRead also gives a ValueKind. RawEdit
 * returns a new text, and VisitMembers and VisitElements call an action once per entry.
 * SearchJsonPath is a lenient search that returns only a kind and a value.
 */
#include "utils/json_raw.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using utils::KeyPath;
using utils::ValueKind;

// Exact messages shared by cases that expect a missing path or bad JSON.
constexpr const char* kNotFound = "Key path not found";
constexpr const char* kMalformed = "Malformed JSON";

// Labels a failing case with its text and quoted steps, e.g. text {} and path {"a","b"} give {} at
// ["a" "b" ].
std::string Describe(const std::string& text, const KeyPath& path) {
  std::string out = text + " at [";
  for (const auto& c : path) out += "\"" + c + "\" ";
  return out + "]";
}

// Each slash starts a new step, so an empty string is one empty step and leading, trailing or
// doubled slashes yield empty steps.
TEST(JsonRawTest, SplitKeyPathCutsAtEverySlash) {
  struct Case {
    std::string text;
    KeyPath want;
  } cases[] = {
      {"a/b/c", {"a", "b", "c"}},
      {"", {""}},
      {"a/", {"a", ""}},
      {"/a//b", {"", "a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::SplitKeyPath(c.text), c.want) << c.text;
}

// Strings come back without quotes, with escapes still encoded. Numbers are taken as written up to
// a delimiter, so "01x" still reads as a number. Objects and arrays keep their inner spacing, and
// brackets inside strings do not end them. A bad literal such as truex gives kUnknown with
// "Unknown value type".
TEST(JsonRawTest, RawRead) {
  struct Case {
    std::string text;
    // Bad syntax counts only where the walk along these steps reads it: while skipping earlier
    // members to reach a name, or while finding the end of the value it returns. Bytes after the
    // found value are never checked. An empty path reads the first value with spaces trimmed, and
    // empty text is malformed.
    KeyPath path;
    std::string value;
    ValueKind kind;
    // Null means the read must succeed with an empty error message; otherwise this is the exact
    // message expected.
    const char* error = nullptr;
  } cases[] = {
      // Every kind, raw as written.
      {R"({"s":"x\"y\u00e9"})", {"s"}, R"(x\"y\u00e9)", ValueKind::kString},
      {R"({"s":""})", {"s"}, "", ValueKind::kString},
      {R"({"n": -12.5e3 })", {"n"}, "-12.5e3", ValueKind::kNumber},
      {R"({"n":01x})", {"n"}, "01x", ValueKind::kNumber},
      {R"({"o": { "a" : [1, "]}"] } })", {"o"}, R"({ "a" : [1, "]}"] })", ValueKind::kObject},
      {R"({"a":[1, {"b":2}]})", {"a"}, R"([1, {"b":2}])", ValueKind::kArray},
      {R"({"t":true,"f":false})", {"f"}, "false", ValueKind::kBoolean},
      {R"({"z":null})", {"z"}, "null", ValueKind::kNull},
      {R"({"u":truex})", {"u"}, "", ValueKind::kUnknown, "Unknown value type"},
      {R"({"a":{"b":{"c":null}}})", {"a", "b", "c"}, "null", ValueKind::kNull},
      // Names compare decoded.
      {R"({"a\"b":1})", {"a\"b"}, "1", ValueKind::kNumber},
      {R"({"\u00e9t\u00E9":2})", {"\xc3\xa9t\xc3\xa9"}, "2", ValueKind::kNumber},
      {R"({"\ud83d\ude00":3})", {"\xf0\x9f\x98\x80"}, "3", ValueKind::kNumber},
      {R"({"a\/b\n":4})", {"a/b\n"}, "4", ValueKind::kNumber},
      {R"({"a\\":1,"a":2})", {"a"}, "2", ValueKind::kNumber},
      // Index rules.
      {"[10, 20, 30]", {"[1]"}, "20", ValueKind::kNumber},
      {"[10, 20, 30]", {"[+1]"}, "20", ValueKind::kNumber},
      {"[10, 20, 30]", {"[-0]"}, "10", ValueKind::kNumber},
      {"[10, 20, 30]", {"[-1]"}, "", ValueKind::kNotFound, kNotFound},
      {"[10, 20, 30]", {"[3]"}, "", ValueKind::kNotFound, kNotFound},
      {"[10, 20, 30]", {"[4294967296]"}, "", ValueKind::kNotFound, kNotFound},
      {"[10, 20, 30]", {"[x]"}, "", ValueKind::kNotFound, kNotFound},
      {"[10, 20, 30]", {"[]"}, "", ValueKind::kNotFound, kNotFound},
      {"[10, 20, 30]", {"1"}, "", ValueKind::kNotFound, kNotFound},
      {"[]", {"[0]"}, "", ValueKind::kNotFound, kNotFound},
      {R"({"[0]":5})", {"[0]"}, "5", ValueKind::kNumber},
      {R"([[1,[2,3]]])", {"[0]", "[1]", "[0]"}, "2", ValueKind::kNumber},
      // Scalars have no members.
      {R"({"a":"{\"b\":1}"})", {"a", "b"}, "", ValueKind::kNotFound, kNotFound},
      {R"({"a":1})", {"a", "b"}, "", ValueKind::kNotFound, kNotFound},
      {R"({"a":1})", {"b"}, "", ValueKind::kNotFound, kNotFound},
      // An empty path reads the first value.
      {"  [1, 2] ", {}, "[1, 2]", ValueKind::kArray},
      {" \"s\" ", {}, "s", ValueKind::kString},
      {"", {}, "", ValueKind::kNotFound, kMalformed},
      // Not JSON where the walk passes.
      {R"({"a" 1})", {"a"}, "", ValueKind::kNotFound, kMalformed},
      {R"({"a":1)", {"b"}, "", ValueKind::kNotFound, kMalformed},
      {R"({"a":1,})", {"b"}, "", ValueKind::kNotFound, kMalformed},
      {R"({"x":{"a":1], "b":2})", {"b"}, "", ValueKind::kNotFound, kMalformed},
      {R"({"x":"open, "b":2})", {"b"}, "", ValueKind::kNotFound, kMalformed},
      {R"({"a":[1,2})", {"a"}, "", ValueKind::kNotFound, kMalformed},
      {R"({"a\q":1})", {"a"}, "", ValueKind::kNotFound, kMalformed},
      {R"({'a':1})", {"a"}, "", ValueKind::kNotFound, kMalformed},
      {R"({"a":,"b":1})", {"b"}, "", ValueKind::kNotFound, kMalformed},
      // Bytes the walk never reaches are not examined.
      {R"({"a":1, garbage)", {"a"}, "1", ValueKind::kNumber},
  };
  for (const auto& c : cases) {
    auto [value, kind, err] = utils::RawRead(c.text, c.path);
    SCOPED_TRACE(Describe(c.text, c.path));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(err.message(), c.error ? c.error : "");
    EXPECT_EQ(static_cast<bool>(err), c.error != nullptr);
  }
}

// The returned value points into the given text rather than holding a copy, so the text must
// outlive it.
TEST(JsonRawTest, RawReadViewsIntoTheText) {
  const std::string text = R"({"a": {"b": "xyz"}})";
  auto [value, kind, err] = utils::RawRead(text, {"a", "b"});
  ASSERT_FALSE(err);
  EXPECT_EQ(value.data(), text.data() + text.find("xyz"));
}

// RawRead copes with 200,000 nested arrays. With an empty path it returns the whole text as an
// array. Cutting the text after the opening brackets and ten closers makes it malformed. A member
// that follows such a value is still found by skipping over it.
TEST(JsonRawTest, DeepNestingNeedsNoStack) {
  const size_t depth = 200'000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(utils::RawRead(deep, {}).value.size(), deep.size());
  EXPECT_EQ(utils::RawRead(deep, {}).kind, ValueKind::kArray);
  EXPECT_EQ(utils::RawRead(deep.substr(0, depth + 10), {}).error.message(), kMalformed);
  const std::string wrapped = R"({"x":)" + deep + R"(,"y":1})";
  EXPECT_EQ(utils::RawRead(wrapped, {"y"}).value, "1");
}

// RawReadBoolean accepts only the literals true and false. A string "true", a number or an object
// fails with a message quoting the raw value. A missing path gives the not-found message, and
// false is returned in each failing case.
TEST(JsonRawTest, RawReadBoolean) {
  struct Case {
    std::string text;
    bool want;
    const char* error;
  } cases[] = {
      {R"({"v":true})", true, nullptr},
      {R"({"v": false })", false, nullptr},
      {R"({"v":"true"})", false, "Value is not a boolean: true"},
      {R"({"v":1})", false, "Value is not a boolean: 1"},
      {R"({"v":{"a": 1}})", false, R"(Value is not a boolean: {"a": 1})"},
      {R"({"w":true})", false, kNotFound},
  };
  for (const auto& c : cases) {
    auto [got, err] = utils::RawReadBoolean(c.text, {"v"});
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(err.message(), c.error ? c.error : "") << c.text;
  }
}

// An existing value is replaced in place with every other byte kept. A missing member is built as
// nested objects and spliced before the closing brace of the deepest existing object that has
// members, with a leading comma. At the top level that brace is the last non-blank byte, so
// spacing and a trailing newline survive. An empty object, an array or a scalar on the way is
// replaced whole, and an index step there makes a one-element array whatever N is.
TEST(JsonRawTest, RawEdit) {
  struct Case {
    std::string text;
    std::string value;
    KeyPath path;
    std::string want;  // the edited text, or the error when fails
    // Errors come from an empty path, from a name or an out-of-range index against a top-level
    // array, and from a scalar document. They also come from an index step into the top-level
    // object or into an object with members, and from syntax the walk meets.
    bool fails = false;
  } cases[] = {
      // Replace what exists; every other byte stays.
      {R"({"a":1})", "2", {"a"}, R"({"a":2})"},
      {R"({"a": 1, "b": 2})", "3", {"b"}, R"({"a": 1, "b": 3})"},
      {R"({"s" : "old" })", R"("new")", {"s"}, R"({"s" : "new" })"},
      {R"({"a":[1, 2, 3]})", "9", {"a", "[1]"}, R"({"a":[1, 9, 3]})"},
      {R"({"a":{"x":1}})", "[]", {"a"}, R"({"a":[]})"},
      {R"({"a\u0062":1})", "2", {"ab"}, R"({"a\u0062":2})"},
      // Insert at the top: before the last non-blank byte, spacing kept.
      {R"({"a":1})", R"("v")", {"b", "c"}, R"({"a":1,"b":{"c":"v"}})"},
      {"{}", "1", {"b"}, R"({"b":1})"},
      {"{ }\n", "1", {"b"}, "{ \"b\":1}\n"},
      {"{\n  \"a\": 1\n}\n", "2", {"c"}, "{\n  \"a\": 1\n,\"c\":2}\n"},
      // Insert into a deeper object that has members: before its brace.
      {R"({"a":{"x":1 },"z":0})", "2", {"a", "y"}, R"({"a":{"x":1 ,"y":2},"z":0})"},
      // An empty object, an array or a scalar is replaced by a new object.
      {R"({"a":{ }})", "1", {"a", "b"}, R"({"a":{"b":1}})"},
      {R"({"a":[1]})", "1", {"a", "b"}, R"({"a":{"b":1}})"},
      {R"({"a":"s"})", "1", {"a", "b", "c"}, R"({"a":{"b":{"c":1}}})"},
      {R"({"a":[1]})", "9", {"a", "[3]"}, R"({"a":[9]})"},
      {R"({"a":{}})", "9", {"a", "[0]", "b"}, R"({"a":[{"b":9}]})"},
      // Further indexes wrap in an array whatever N is; names are escaped.
      {"{}", "1", {"a", "[5]", "b"}, R"({"a":[{"b":1}]})"},
      {"{}", "1", {"q\"\\\n"}, R"({"q\"\\\n":1})"},
      // Errors.
      {R"({"a":1})", "1", {}, kNotFound, true},
      {"[1]", "1", {"a"}, kNotFound, true},
      {"[1]", "1", {"[5]"}, kNotFound, true},
      {"7", "1", {"a"}, kNotFound, true},
      {"{}", "1", {"[0]"}, "Cannot add an array element to an object", true},
      {R"({"a":{"x":1}})", "1", {"a", "[0]"}, "Cannot add an array element to an object", true},
      {R"({"a":1)", "1", {"b"}, kMalformed, true},
      {R"({"a":[1,})", "1", {"a", "b"}, kMalformed, true},
  };
  for (const auto& c : cases) {
    const std::string input = c.text;
    auto [out, err] = utils::RawEdit(input, c.value, c.path);
    SCOPED_TRACE(Describe(c.text, c.path));
    // The input string must be unchanged: RawEdit writes its result to a new string.
    EXPECT_EQ(input, c.text);
    EXPECT_EQ(c.fails ? err.message() : out, c.want);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    if (c.fails) {
      EXPECT_EQ(out, "");
    }
  }
}

// A name holding a quote and a backslash is escaped when RawEdit writes it, and RawRead decodes it
// back to the same step, so the value reads back.
TEST(JsonRawTest, RawEditedNameReadsBack) {
  const KeyPath path{"we\"ird\\", "x"};
  auto [out, err] = utils::RawEdit(R"({"a":1})", R"("v")", path);
  ASSERT_FALSE(err);
  EXPECT_EQ(utils::RawRead(out, path).value, "v");
}

using Visited = std::vector<std::tuple<std::string, std::string, ValueKind>>;

// The action receives each member's decoded name, its raw value and its kind, in document order.
// String values lose their quotes but keep their escapes. An unrecognised value such as zz arrives
// as kUnknown with an empty value and does not stop the walk. Returning an empty Error continues
// to the next member.
TEST(JsonRawTest, VisitMembersInOrder) {
  Visited seen;
  utils::Error err =
      utils::VisitMembers(R"( {"a":1, "b\n\u00e9" : "x\"" ,"c":[1, 2],"d":{},"e":null,"f":true,"g":zz} )",
                          [&](std::string_view name, std::string_view value, ValueKind kind) {
                            seen.emplace_back(name, value, kind);
                            return utils::Error();
                          });
  EXPECT_FALSE(err);
  const Visited want = {
      {"a", "1", ValueKind::kNumber},     {"b\n\xc3\xa9", "x\\\"", ValueKind::kString},
      {"c", "[1, 2]", ValueKind::kArray}, {"d", "{}", ValueKind::kObject},
      {"e", "null", ValueKind::kNull},    {"f", "true", ValueKind::kBoolean},
      {"g", "", ValueKind::kUnknown},
  };
  EXPECT_EQ(seen, want);
}

// A non-empty error from the action stops the walk and is returned as is. A syntax error stops it
// after the members read so far: a missing comma is found only after visiting the member before
// it, while a value whose end cannot be found is never visited. Text that is not an object, empty
// text included, visits nothing.
TEST(JsonRawTest, VisitMembersStops) {
  struct Case {
    std::string text;
    size_t visits;
    std::string error;
  } cases[] = {
      {R"({"a":1,"b":2,"c":3})", 2, "stop at b"},  // the action's error
      {R"({"a":1,"c":3 "b":2})", 2, kMalformed},  {R"({"a":1,"c":[})", 1, kMalformed},
      {"[1]", 0, "Value is not an object"},       {"", 0, "Value is not an object"},
  };
  for (const auto& c : cases) {
    size_t visits = 0;
    utils::Error err = utils::VisitMembers(c.text, [&](std::string_view name, std::string_view, ValueKind) {
      ++visits;
      return name == "b" ? utils::Error("stop at b") : utils::Error();
    });
    EXPECT_EQ(visits, c.visits) << c.text;
    EXPECT_EQ(err.message(), c.error) << c.text;
  }
}

// Elements are reported with raw value and kind, in order. The action returns nothing, so only bad
// syntax or a non-array stops the walk. "[1, 2 3]" still visits 2 before the missing comma is
// noticed, and "[1,]" fails after the last element.
TEST(JsonRawTest, VisitElements) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, ValueKind>> want;
    std::string error;
  } cases[] = {
      {R"([1, "s\"", {"a":[]}, [2] ,null,false])",
       {{"1", ValueKind::kNumber},
        {"s\\\"", ValueKind::kString},
        {R"({"a":[]})", ValueKind::kObject},
        {"[2]", ValueKind::kArray},
        {"null", ValueKind::kNull},
        {"false", ValueKind::kBoolean}},
       ""},
      {" [ ] ", {}, ""},
      {"[1, 2 3]", {{"1", ValueKind::kNumber}, {"2", ValueKind::kNumber}}, kMalformed},
      {"[1, {]", {{"1", ValueKind::kNumber}}, kMalformed},
      {"[1,]", {{"1", ValueKind::kNumber}}, kMalformed},
      {R"({"a":1})", {}, "Value is not an array"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, ValueKind>> seen;
    utils::Error err =
        utils::VisitElements(c.text, [&](std::string_view value, ValueKind kind) { seen.emplace_back(value, kind); });
    EXPECT_EQ(seen, c.want) << c.text;
    EXPECT_EQ(err.message(), c.error) << c.text;
  }
}

// SearchJsonPath returns no error, only a kind and a value. A name step at an array searches every
// element and keeps the last match, and an index step at an object takes its N-th member. A step
// that cannot be an index, such as "[q]", gives kUnknown, and one past the end gives kNotFound,
// ending the walk. An empty path returns the whole text untouched, with its kind from the first
// non-blank byte: "-" is a number, a quote a string, "nul" unknown and "}" not found.
TEST(JsonRawTest, SearchJsonPath) {
  struct Case {
    std::string text;
    KeyPath path;
    ValueKind kind;
    std::string value;
  } cases[] = {
      {R"({"a":{"b":"x"}})", {"a", "b"}, ValueKind::kString, "x"},
      // A name at an array: the last element that has it.
      {R"({"a":[{"k":1},{"j":2},{"k":3}]})", {"a", "k"}, ValueKind::kNumber, "3"},
      {R"({"a":[{"k":1},{"j":2},{"k":3}]})", {"a", "[1]"}, ValueKind::kObject, R"({"j":2})"},
      {R"({"a":[{"k":1},{"j":2},{"k":3}]})", {"a", "[3]"}, ValueKind::kNotFound, ""},
      {R"({"a":[{"k":1},{"j":2}]})", {"a", "x"}, ValueKind::kNotFound, ""},
      {R"(["x", {"k":5}, 7])", {"k"}, ValueKind::kNumber, "5"},
      {R"({"a":[[{"k":1}],[{"k":2}]]})", {"a", "[1]", "[0]", "k"}, ValueKind::kNumber, "2"},
      // "[]" is no index: a name looked up in every element.
      {R"([{"[]":1},{"[]":2}])", {"[]"}, ValueKind::kNumber, "2"},
      // An index at an object: its N-th member.
      {R"({"x":1,"y":{"z":2}})", {"[1]", "z"}, ValueKind::kNumber, "2"},
      {R"({"x":1,"y":{"z":2}})", {"[0]"}, ValueKind::kNumber, "1"},
      {R"({"x":1,"y":{"z":2}})", {"[2]"}, ValueKind::kNotFound, ""},
      {R"({"x":1,"y":{"z":2}})", {"[q]"}, ValueKind::kUnknown, ""},
      {R"({"x":1,"y":{"z":2}})", {"[-1]"}, ValueKind::kNotFound, ""},
      {R"({"x":"s"})", {"x", "[0]"}, ValueKind::kNotFound, ""},
      {R"({"x":"s"})", {"x", "[q]"}, ValueKind::kUnknown, ""},
      // An empty path: the document's own kind and the whole text.
      {R"(  {"a":1} )", {}, ValueKind::kObject, R"(  {"a":1} )"},
      {"", {}, ValueKind::kNotFound, ""},
      // A step that finds nothing ends the walk.
      {R"({"a":zz})", {"a"}, ValueKind::kUnknown, ""},
      {R"({"a":1})", {"b", "c"}, ValueKind::kNotFound, ""},
      {R"({"a":)", {"a"}, ValueKind::kNotFound, ""},
      // The kind comes from the first significant bytes, so a document that
      // is malformed after the wanted value is still searched as what it
      // starts as.
      {R"([{"k":1},{"k":2}, {bad)", {"k"}, ValueKind::kNumber, "2"},
      {R"( [{"k":1},{"k":2}])", {"[1]", "k"}, ValueKind::kNumber, "2"},
      {R"([{"k":1}] trailing)", {"k"}, ValueKind::kNumber, "1"},
      {R"({"a":[{"k":3}], "b":)", {"a", "k"}, ValueKind::kNumber, "3"},
      {R"([1,)", {}, ValueKind::kArray, R"([1,)"},
      {" true ", {}, ValueKind::kBoolean, " true "},
      {"null,", {}, ValueKind::kNull, "null,"},
      {"-", {}, ValueKind::kNumber, "-"},
      {R"("s)", {}, ValueKind::kString, R"("s)"},
      {"nul", {}, ValueKind::kUnknown, "nul"},
      {"  }", {}, ValueKind::kNotFound, "  }"},
      {"truex", {"a"}, ValueKind::kNotFound, ""},
  };
  for (const auto& c : cases) {
    auto [kind, value] = utils::SearchJsonPath(c.text, c.path);
    EXPECT_EQ(kind, c.kind) << c.text << " at " << testing::PrintToString(c.path);
    EXPECT_EQ(value, c.value) << c.text << " at " << testing::PrintToString(c.path);
  }
}

// Four threads search the same layout for different indexes, 2000 times each, so any state shared
// between calls would make a thread see another thread's member. Each thread counts only into its
// own element of failures, so no two threads write the same int.
TEST(JsonRawTest, SearchJsonPathKeepsStatePerCall) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string doc = R"({"m0":0,"m1":1,"m2":2,"m3":3})";
      const KeyPath path{std::string("[").append(std::to_string(t)).append("]")};
      for (int i = 0; i < 2000; ++i) {
        if (utils::SearchJsonPath(doc, path).value != std::to_string(t)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
