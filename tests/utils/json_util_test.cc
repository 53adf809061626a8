/*
 * Tests JSON helpers from several headers: the lenient path search, reading a file raw or
 * compacted, compacting text, and converting a set file by running a tool through a CommandRunner.
 * FakeRunner records each argv and returns a fixed output and error, so the conversion starts no
 * process. File tests write into a TempDir and capture stdout, because the readers print some
 * failures.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/file.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"
#include "utils/set_file.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using utils::KeyPath;
using utils::ValueKind;

// A name step at an array keeps the last element that has the name, and an index step at an object
// picks its N-th member. A malformed tail after the found value does not matter. An empty path
// returns the whole text, with its kind taken from the first non-blank byte.
TEST(JsonUtilTest, SearchJsonPath) {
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

// Each thread asks for a different index many times, so any state leaking between concurrent calls
// shows up as a wrong value. Each counter is written by one thread only.
TEST(JsonUtilTest, SearchJsonPathKeepsStatePerCall) {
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

// ReadJsonFile returns the file's bytes untouched without checking that they are JSON, and an
// empty file counts as success. A missing file fails at open, while the directory opens and then
// fails at read.
TEST(JsonUtilTest, ReadJsonFile) {
  testing_support::TempDir dir;
  // The explicit length of 11 keeps the embedded NUL and the bytes after it in the string.
  const std::string content("{\"a\":\n\x01\0 1}", 11);
  testing_support::WriteFile(dir.Sub("doc.json"), content);
  testing_support::WriteFile(dir.Sub("empty.json"), "");
  struct Case {
    std::string path;
    std::string want;
    std::string error;  // also the line printed
  } cases[] = {
      {dir.Sub("doc.json"), content, ""},
      {dir.Sub("empty.json"), "", ""},
      {dir.Sub("none.json"), "", "open " + dir.Sub("none.json") + ": no such file or directory"},
      {dir.Sub(""), "", "read " + dir.Sub("") + ": is a directory"},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    auto [got, err] = utils::ReadJsonFile(c.path);
    const std::string printed = GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(err.message(), c.error) << c.path;
    // A successful read prints nothing, and a failure prints exactly its message followed by one
    // newline.
    EXPECT_EQ(printed, c.error.empty() ? "" : c.error + "\n") << c.path;
  }
}

// Compacting drops spaces, tabs and CR LF between tokens while keeping string contents, escapes
// and number spelling. A parse failure returns an error without printing; only the missing file
// prints, a line starting "open ".
TEST(JsonUtilTest, ReadJsonFileCompact) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.Sub("a.json"),
                             "{\n  \"a b\": [ 1 , -2.5E+3,\ttrue ],\r\n  \"s\": \" x \\\" \\u00e9 \",\n"
                             "  \"o\": { }\n}\n");
  testing_support::WriteFile(dir.Sub("bad.json"), "{\"a\": 1,}");
  CaptureStdout();
  auto [got, err] = utils::ReadJsonFileCompact(dir.Sub("a.json"));
  EXPECT_FALSE(err);
  EXPECT_EQ(got, R"({"a b":[1,-2.5E+3,true],"s":" x \" \u00e9 ","o":{}})");

  auto [bad, bad_err] = utils::ReadJsonFileCompact(dir.Sub("bad.json"));
  EXPECT_TRUE(bad_err);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(GetCapturedStdout(), "");

  CaptureStdout();
  EXPECT_TRUE(utils::ReadJsonFileCompact(dir.Sub("none.json")).error);
  EXPECT_EQ(GetCapturedStdout().rfind("open ", 0), 0u);
}

// Only one complete value is accepted, and each rejected text must fail with the same message
// IndentJson gives it. 200,000 nested arrays come back unchanged.
TEST(JsonUtilTest, CompactJsonAcceptsExactlyOneValue) {
  struct Case {
    std::string text;
    std::string want;  // empty: invalid
  } cases[] = {
      {" [ 0, -0.5, 1e9, 2E-3, null, false, \"\\/\\b\\f\\n\\r\\t\\uABcd\" ] ",
       R"([0,-0.5,1e9,2E-3,null,false,"\/\b\f\n\r\t\uABcd"])"},
      {" \"a  b\" ", "\"a  b\""},
      {"{ \"a\" : { \"b\" : [ [ ] , { } ] } }", R"({"a":{"b":[[],{}]}})"},
      {"\"\xff\xfe\"", "\"\xff\xfe\""},
      {"", ""},
      {"  ", ""},
      {"{", ""},
      {"[1,]", ""},
      {"[1 2]", ""},
      {"01", ""},
      {"-", ""},
      {"1.", ""},
      {"1e", ""},
      {".5", ""},
      {"tru", ""},
      {"truex", ""},
      {"nul", ""},
      {"{\"a\" 1}", ""},
      {"{\"a\":1,}", ""},
      {"{1:2}", ""},
      {"[1}", ""},
      {"{]", ""},
      {"1 2", ""},
      {"{}x", ""},
      {"\"\x01\"", ""},
      {"\"\\x\"", ""},
      {"\"\\u12g4\"", ""},
      {"\"open", ""},
      {"'a'", ""},
  };
  for (const auto& c : cases) {
    auto [got, err] = utils::CompactJson(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(static_cast<bool>(err), c.want.empty()) << c.text;
    // The compact and indented forms read with one tokenizer: they fail alike.
    if (err) {
      EXPECT_EQ(err.message(), utils::IndentJson(c.text).error.message()) << c.text;
    }
  }
  // A trailing comma fails where the next value should start.
  EXPECT_EQ(utils::CompactJson("[1,]").error.message(), "invalid character ']' looking for beginning of value");
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(utils::CompactJson(deep).value, deep);
}

// Returns "tool output" with the error given at construction, so each test chooses whether the
// command succeeds.
class FakeRunner : public utils::CommandRunner {
 public:
  explicit FakeRunner(utils::Error error) : error_(std::move(error)) {}
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return {"tool output", error_};
  }
  // Every argv passed to Run, in call order.
  std::vector<std::vector<std::string>> calls;

 private:
  utils::Error error_;
};

// The expected argv is the first ProductPaths entry plus /bin/tolvane, then -i with the input path
// and -o with the output path, and the runner's error is returned unchanged. The paths hold
// spaces, a semicolon and $(...), and each must reach the runner as one untouched argument.
TEST(JsonUtilTest, ConvertSetFileToJSONRunsTheToolWithoutAShell) {
  const utils::ProductPaths paths{"/opt/gw", "/opt/zm", "/opt/gw"};
  // An empty string makes the runner succeed; the other string becomes the runner's error message.
  for (const char* failure : {"", "exit status 3"}) {
    FakeRunner runner(*failure ? utils::Error(failure) : utils::Error());
    const utils::Error err = utils::ConvertSetFileToJSON(paths, "/x/my set;rm -rf.set", "/y/out $(id).json", runner);
    EXPECT_EQ(err.message(), failure);
    const std::vector<std::vector<std::string>> want = {
        {"/opt/gw/bin/tolvane", "-i", "/x/my set;rm -rf.set", "-o", "/y/out $(id).json"}};
    EXPECT_EQ(runner.calls, want);
  }
}

}  // namespace
