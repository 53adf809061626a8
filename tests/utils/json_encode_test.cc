/*
 * Checks the JSON text utilities: escaping one string, encoding nlohmann::json values with sorted
 * keys, writing values in call order with JsonWriter, and re-indenting, compacting and reading a
 * file compactly. Each encoder or formatter returns a value and an error. The error tests false on
 * success, and on any failure the value is expected to be empty. EncodeAny sorts keys and sends
 * every number through a double, while JsonWriter keeps call order and prints 64-bit integers
 * exactly. For every text CompactJson rejects, IndentJson must reject it with the identical
 * message.
 */
#include "utils/json_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using utils::JsonIndent;
using utils::JsonWriter;

TEST(JsonString, EscapesWhatPeersExpect) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain /text", R"("plain /text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Each invalid byte is replaced on its own; U+FFFD itself stays as it is.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // Starting the buffer with "[" shows that AppendJsonString appends after existing text instead
    // of replacing it.
    std::string out = "[";
    utils::AppendJsonString(out, c.in);
    EXPECT_EQ(out, "[" + c.want) << "input: " << c.in;
  }
}

// Numbers print in the shortest form that reads back as the same double. The cases put the switch
// to exponent form between 1e20 and 1e21 and between 1e-6 and 1e-7. The exponent has no padding
// and shows '+' only when positive, so 1e21 gives "1e+21" and 1e-7 gives "1e-7". Negative zero
// keeps its sign. 123456789012345678 prints as 123456789012345680 because the double cannot hold
// every digit.
TEST(EncodeAny, WritesNumbersAsShortestDoubles) {
  struct Case {
    json in;
    std::string want;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {-2.5e-7, "-2.5e-7"},
      {123.456, "123.456"},
      {-0.00123, "-0.00123"},
      {999999999999999900000.0, "999999999999999900000"},
      // Integers pass through a double as well.
      {json(int64_t{123456789012345678}), "123456789012345680"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709552000"},
      {json(int64_t{-3}), "-3"},
  };
  for (const auto& c : cases) {
    // The error message is streamed only when the expectation fails, so a passing case prints
    // nothing.
    const auto [out, err] = utils::EncodeAny(c.in);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(out, c.want) << "input: " << c.in.dump();
  }
}

// Keys sort by raw bytes. So "10" comes before "2", uppercase comes before lowercase, and the
// non-ASCII key, whose UTF-8 bytes are all above 0x7f, comes last. Nested objects are sorted too,
// arrays keep their element order, and '<' inside a string value is escaped.
TEST(EncodeAny, SortsKeysBytewiseAndKeepsArrayOrder) {
  const json v = json::parse(R"({"b":1,"a":{"z":true,"y":null},"B":[3,"<",2],"10":"","2":{},"\u00e9":[]})");
  EXPECT_EQ(utils::EncodeAny(v).value, R"({"10":"","2":{},"B":[3,"\u003c",2],"a":{"y":null,"z":true},"b":1,)"
                                       "\"\xc3\xa9\":[]}");
}

// With a JsonIndent, each nested value goes on its own line after the prefix and one indent per
// depth, and keys are followed by ": ". Empty containers stay "[]" or "{}". JsonIndent{} means no
// prefix and one tab. The {">", "  "} call shows that the prefix starts every line but the first,
// comes before the indent, also precedes the closing bracket, and that no newline ends the output.
TEST(EncodeAny, IndentsWithTabsAndKeepsEmptyContainersOnOneLine) {
  const json v = json::parse(R"({"a":[1,{"b":[]}],"c":{},"d":"x"})");
  EXPECT_EQ(utils::EncodeAny(v, JsonIndent{}).value,
            "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": []\n\t\t}\n\t],\n\t\"c\": {},\n\t\"d\": \"x\"\n}");
  EXPECT_EQ(utils::EncodeAny(json::array({1}), JsonIndent{">", "  "}).value, "[\n>  1\n>]");
  EXPECT_EQ(utils::EncodeAny(json::object(), JsonIndent{}).value, "{}");
}

// JsonWriter emits members in the order the calls make them, without sorting. Int and Uint are
// written exactly, so int64 minimum and uint64 maximum keep every digit. Double(2.0) still prints
// "2", and keys are escaped like string values.
TEST(JsonWriter, WritesMembersInCallOrder) {
  JsonWriter w;
  w.BeginObject()
      .Key("z")
      .Int(std::numeric_limits<int64_t>::min())
      .Key("a")
      .Uint(std::numeric_limits<uint64_t>::max())
      .Key("m&m")
      .BeginArray()
      .Bool(false)
      .Null()
      .Double(2.0)
      .String("")
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.Finish().value, R"({"z":-9223372036854775808,"a":18446744073709551615,"m\u0026m":[false,null,2,""]})");
}

TEST(JsonWriter, RespacesRawValuesToFitTheOutput) {
  JsonWriter w(JsonIndent{});
  w.BeginObject().Key("raw").Raw(" { \"k\" : [ 1.0 , \"<\\u00e9>\" ] , \"e\" : { } } ").Key("none").Raw("").EndObject();
  EXPECT_EQ(w.Finish().value,
            "{\n\t\"raw\": {\n\t\t\"k\": [\n\t\t\t1.0,\n\t\t\t\"\\u003c\\u00e9\\u003e\"\n\t\t],\n"
            "\t\t\"e\": {}\n\t},\n\t\"none\": null\n}");
}

// A call with no JSON form records an error that Finish reports, with an empty value. The cases
// are NaN, negative infinity, raw text that fails to tokenize (the tokenizer's message follows the
// "invalid raw value" prefix) and a binary json value passed to Any.
TEST(JsonWriter, FailsOnValuesWithoutJsonForm) {
  struct Case {
    std::function<void(JsonWriter&)> write;
    std::string want_error;
  };
  const Case cases[] = {
      {[](JsonWriter& w) { w.Double(std::nan("")); }, "json: unsupported value: NaN"},
      {[](JsonWriter& w) { w.Double(-HUGE_VAL); }, "json: unsupported value: -Inf"},
      {[](JsonWriter& w) { w.BeginArray().Raw("{\"a\":}").EndArray(); },
       "json: invalid raw value: invalid character '}' looking for beginning of value"},
      {[](JsonWriter& w) {
         w.Any(json::binary({1, 2}));
       },
       "json: unsupported value type"},
  };
  for (const auto& c : cases) {
    // A fresh writer per case keeps one case's error from reaching the next.
    JsonWriter w;
    c.write(w);
    const auto [out, err] = w.Finish();
    EXPECT_EQ(err.message(), c.want_error);
    EXPECT_EQ(out, "");
  }
}

TEST(IndentJson, ChangesOnlyTheSpaceBetweenTokens) {
  const std::string in = " {\"a\":1.0,\"b\" : \"\\u00e9<\",\"c\":[ ],\"d\":{}, \"e\":[1,2E5,-0,{\"f\":null}]}\n";
  EXPECT_EQ(utils::IndentJson(in).value,
            "{\n\t\"a\": 1.0,\n\t\"b\": \"\\u00e9<\",\n\t\"c\": [],\n\t\"d\": {},\n\t\"e\": [\n\t\t1,\n\t\t2E5,\n"
            "\t\t-0,\n\t\t{\n\t\t\t\"f\": null\n\t\t}\n\t]\n}\n");
  EXPECT_EQ(utils::IndentJson("[1,[2]]", "#", " ").value, "[\n# 1,\n# [\n#  2\n# ]\n#]");
}

// Messages name the offending character and the parser state. Text that stops early, including ""
// and "tru", reports the end of input. "[01]" fails after the 0 because a leading zero ends the
// number there.
TEST(IndentJson, RejectsTextThatIsNotOneValue) {
  struct Case {
    std::string in;
    std::string want_error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[01]", "invalid character '1' after array element"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
  };
  for (const auto& c : cases) {
    const auto [out, err] = utils::IndentJson(c.in);
    EXPECT_EQ(err.message(), c.want_error) << "input: " << c.in;
    EXPECT_EQ(out, "") << "input: " << c.in;
  }
}

TEST(ReadJsonFileCompact, CompactsAndPrintsOnlyTheReadError) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.Sub("a.json"),
                             "{\n  \"a b\": [ 1 , -2.5E+3,\ttrue ],\r\n  \"s\": \" x \\\" \\u00e9 \",\n"
                             "  \"o\": { }\n}\n");
  testing_support::WriteFile(dir.Sub("bad.json"), "{\"a\": 1,}");
  testing::internal::CaptureStdout();
  auto [got, err] = utils::ReadJsonFileCompact(dir.Sub("a.json"));
  EXPECT_FALSE(err);
  EXPECT_EQ(got, R"({"a b":[1,-2.5E+3,true],"s":" x \" \u00e9 ","o":{}})");

  auto [bad, bad_err] = utils::ReadJsonFileCompact(dir.Sub("bad.json"));
  EXPECT_TRUE(bad_err);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  EXPECT_TRUE(utils::ReadJsonFileCompact(dir.Sub("none.json")).error);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("open ", 0), 0u);
}

// CompactJson needs exactly one complete value with only whitespace around it. Bytes inside a
// string that are not valid UTF-8 pass through unchanged. A raw control byte in a string, a bad
// escape, single quotes, a leading zero, a bare sign or a trailing dot all fail.
TEST(CompactJson, AcceptsExactlyOneValue) {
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
  EXPECT_EQ(utils::CompactJson("[1,]").error.message(), "invalid character ']' looking for beginning of value");
  // 200,000 nested arrays compact to themselves, so nesting this deep does not make the tokenizer
  // fail.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(utils::CompactJson(deep).value, deep);
}

}  // namespace
