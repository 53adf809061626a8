/*
 * Exercises the utils JSON decoder and encoder. Records are built from JsonField lists bound to
 * struct members, alongside integer, double, string, table, optional, any-JSON and raw codecs.
 * Most tests start from a preset value, decode into it, then encode it again with EncodeJson, so
 * one string shows which fields changed and which kept their value. Errors are compared by their
 * full message text. The last tests limit nesting depth and run decoding out of memory in forked
 * children under an address-space limit.
 */
#include "utils/json_decode.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>

namespace {

using utils::JsonField;
using utils::JsonInput;
using utils::JsonRecord;

// Nested record, used both as a single field and as list elements of Rec.
struct Inner {
  std::string Name;
  int32_t N = 0;
};

struct Rec {
  int32_t I32 = 0;
  std::string S;
  Inner In;
  std::vector<Inner> List;
};

// Built once as a function-local static, so the reference RecRecord nests stays valid for the
// whole run.
const JsonRecord<Inner>& InnerRecord() {
  static const JsonRecord<Inner> r("Inner", {JsonField("Name", &Inner::Name), JsonField("N", &Inner::N)});
  return r;
}

const JsonRecord<Rec>& RecRecord() {
  // In and List pass InnerRecord(), so nested objects and list elements decode with Inner's field
  // table.
  static const JsonRecord<Rec> r("Rec", {
                                            JsonField("I32", &Rec::I32),
                                            JsonField("S", &Rec::S),
                                            JsonField("In", &Rec::In, InnerRecord()),
                                            JsonField("List", &Rec::List, InnerRecord()),
                                        });
  return r;
}

Rec Preset() { return Rec{7, "keep", {"in", 1}, {{"l", 1}}}; }
// Preset() encoded, the expected output whenever decoding leaves the record untouched.
constexpr const char* kPreset = R"({"I32":7,"S":"keep","In":{"Name":"in","N":1},"List":[{"Name":"l","N":1}]})";

TEST(DecodeJson, AppliesMembersToFieldsWithTheDecodingRules) {
  struct Case {
    std::string in;
    std::string want;  // the record encoded again
    std::string want_error;
  };
  // Numbers with a fraction or exponent are refused for int32 even when whole, and the message
  // echoes the literal as written. 2147483648 is one past the int32 maximum.
  const Case cases[] = {
      {R"({"I32":1,"S":"a","In":{"Name":"x","N":2},"List":[]})",
       R"({"I32":1,"S":"a","In":{"Name":"x","N":2},"List":[]})", ""},
      // Names regardless of case; unknown members, however nested, ignored.
      {R"({"i32":1,"s":"a","IN":{"name":"x"},"extra":{"I32":[5,{"x":6}]}})",
       R"({"I32":1,"S":"a","In":{"Name":"x","N":1},"List":[{"Name":"l","N":1}]})", ""},
      // The last match in document order wins, exact or not.
      {R"({"I32":1,"i32":2})", R"({"I32":2,"S":"keep","In":{"Name":"in","N":1},"List":[{"Name":"l","N":1}]})", ""},
      {R"({"i32":2,"I32":1})", R"({"I32":1,"S":"keep","In":{"Name":"in","N":1},"List":[{"Name":"l","N":1}]})", ""},
      // null leaves scalars and records, empties lists.
      {R"({"I32":null,"S":null,"In":null,"List":null})", R"({"I32":7,"S":"keep","In":{"Name":"in","N":1},"List":[]})",
       ""},
      {"null", kPreset, ""},
      // Wrong kinds: the field keeps its value, the rest decodes, the first error is answered.
      {R"({"I32":"1","S":"a"})", R"({"I32":7,"S":"a","In":{"Name":"in","N":1},"List":[{"Name":"l","N":1}]})",
       "json: cannot unmarshal string into field Rec.I32 of type int32"},
      {R"({"S":5,"I32":"x"})", kPreset, "json: cannot unmarshal number into field Rec.S of type string"},
      {R"({"I32":1,"I32":"x"})", R"({"I32":1,"S":"keep","In":{"Name":"in","N":1},"List":[{"Name":"l","N":1}]})",
       "json: cannot unmarshal string into field Rec.I32 of type int32"},
      {R"({"In":{"N":"x","Name":"y"}})", R"({"I32":7,"S":"keep","In":{"Name":"y","N":1},"List":[{"Name":"l","N":1}]})",
       "json: cannot unmarshal string into field Rec.In.N of type int32"},
      {R"({"I32":1.0})", kPreset, "json: cannot unmarshal number 1.0 into field Rec.I32 of type int32"},
      {R"({"I32":1e2})", kPreset, "json: cannot unmarshal number 1e2 into field Rec.I32 of type int32"},
      {R"({"I32":2147483648})", kPreset, "json: cannot unmarshal number 2147483648 into field Rec.I32 of type int32"},
      {R"({"I32":true})", kPreset, "json: cannot unmarshal bool into field Rec.I32 of type int32"},
      // A list reuses the elements it has; a non-object element stays zero.
      {R"({"List":[{"Name":"a"},1,null,{"N":2}]})",
       R"({"I32":7,"S":"keep","In":{"Name":"in","N":1},"List":[{"Name":"a","N":1},{"Name":"","N":0},)"
       R"({"Name":"","N":0},{"Name":"","N":2}]})",
       "json: cannot unmarshal number into field Rec.List of type Inner"},
      {R"({"List":{}})", kPreset, "json: cannot unmarshal object into field Rec.List of type list of Inner"},
      {"[1]", kPreset, "json: cannot unmarshal array into value of type Rec"},
      // Syntax errors decode nothing.
      {R"({"I32":1,"S":)", kPreset, "unexpected end of JSON input"},
      {R"({"I32":1} x)", kPreset, "invalid character 'x' after top-level value"},
      {R"({"I32":1,})", kPreset, "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    // A fresh preset for each case, so no case sees another's changes.
    Rec r = Preset();
    const utils::Error err = utils::DecodeJson(c.in, RecRecord(), r);
    EXPECT_EQ(err.message(), c.want_error) << "input: " << c.in;
    EXPECT_EQ(utils::EncodeJson(r, RecRecord()).value, c.want) << "input: " << c.in;
  }
}

// Decoding stops after the first value and leaves the rest unread, but "nullx" still fails because
// the literal runs into x. Whitespace only gives "EOF", and a cut-off value gives "unexpected EOF"
// instead of the whole-input message.
TEST(DecodeJson, FirstValueModeReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    int32_t want;
    std::string want_error;
  };
  const Case cases[] = {
      {R"({"I32":1}{"I32":2})", 1, ""},
      {"\n{\"I32\":1} not json at all", 1, ""},
      {"null x", 7, ""},
      {"nullx", 7, "invalid character 'x' after top-level value"},
      {" \n", 7, "EOF"},
      {R"({"I32":)", 7, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Rec r = Preset();
    const utils::Error err = utils::DecodeJson(c.in, RecRecord(), r, JsonInput::kFirstValue);
    EXPECT_EQ(err.message(), c.want_error) << "input: " << c.in;
    EXPECT_EQ(r.I32, c.want) << "input: " << c.in;
  }
}

// Answers "error" or the decoded value through std::to_string, so one table row compares all four
// integer widths.
template <typename T>
std::string Decoded(const std::string& in) {
  T v{};
  const utils::Error err = utils::DecodeJson(in, utils::DefaultJsonCodec<T>(), v);
  return err ? "error" : std::to_string(v);
}

TEST(DecodeJson, IntegersMustBeWholeAndFitTheirField) {
  struct Case {
    std::string in;
    std::string i32, i64, u32, u64;
  };
  const std::string e = "error";
  // "-0" fits the signed types only. 4294967296 is 2^32, one past the uint32 maximum, and
  // 18446744073709551616 is 2^64, which fits none of the four.
  const Case cases[] = {
      {"0", "0", "0", "0", "0"},
      {"-0", "0", "0", e, e},
      {"-1", "-1", "-1", e, e},
      {"2147483647", "2147483647", "2147483647", "2147483647", "2147483647"},
      {"-2147483648", "-2147483648", "-2147483648", e, e},
      {"2147483648", e, "2147483648", "2147483648", "2147483648"},
      {"4294967296", e, "4294967296", e, "4294967296"},
      {"-9223372036854775808", e, "-9223372036854775808", e, e},
      {"9223372036854775808", e, e, e, "9223372036854775808"},
      {"18446744073709551616", e, e, e, e},
      {"1.0", e, e, e, e},
      {"1E2", e, e, e, e},
      {"\"1\"", e, e, e, e},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decoded<int32_t>(c.in), c.i32) << "input: " << c.in;
    EXPECT_EQ(Decoded<int64_t>(c.in), c.i64) << "input: " << c.in;
    EXPECT_EQ(Decoded<uint32_t>(c.in), c.u32) << "input: " << c.in;
    EXPECT_EQ(Decoded<uint64_t>(c.in), c.u64) << "input: " << c.in;
  }
}

TEST(DecodeJson, DoublesOverflowButDoNotUnderflow) {
  struct Case {
    std::string in;
    double want;
    bool error;
  };
  // The variable starts at 3, so an error that leaves it shows as 3. 1e-400 underflows to 0 and
  // -1e-400 to -0.0 without error, while 1e400 and -0.001e312 overflow and fail. 1000000e-320 is
  // 1e-314, a subnormal that is kept.
  const Case cases[] = {
      {"0.1", 0.1, false},       {"-2.5e3", -2500, false}, {"1e-400", 0, false},    {"-1e-400", -0.0, false},
      {"0.0001e-320", 0, false}, {"1e400", 3, true},       {"-0.001e312", 3, true}, {"1000000e-320", 1e-314, false},
  };
  for (const auto& c : cases) {
    double v = 3;
    const utils::Error err = utils::DecodeJson(c.in, utils::JsonDoubleCodec(), v);
    EXPECT_EQ(static_cast<bool>(err), c.error) << "input: " << c.in;
    EXPECT_EQ(v, c.want) << "input: " << c.in;
    // EXPECT_EQ counts 0.0 and -0.0 as equal, so the sign is compared separately.
    EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << "input: " << c.in;
  }
}

TEST(DecodeJson, StringsResolveEscapesAndReplaceWhatIsNotUnicode) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A lone or reversed surrogate becomes U+FFFD. A high surrogate followed by a non-surrogate
  // escape yields U+FFFD and then that character. Each invalid byte after "a" gives one
  // replacement of its own, three in all.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u00e9\ud83d\ude00")", "a\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"\"a\xff\xe2\x82\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string v;
    EXPECT_FALSE(utils::DecodeJson(c.in, utils::JsonStringCodec(), v)) << "input: " << c.in;
    EXPECT_EQ(v, c.want) << "input: " << c.in;
  }
}

// Two fields that differ only by case, plus Kind for a non-ASCII fold.
struct Names {
  std::string Name, NAME, Kind;
};

TEST(DecodeJson, PrefersTheExactNameOverACaseFold) {
  const JsonRecord<Names> record(
      "Names", {JsonField("Name", &Names::Name), JsonField("NAME", &Names::NAME), JsonField("Kind", &Names::Kind)});
  struct Case {
    std::string in;
    std::string name, upper, kind;
  };
  // "nAmE" matches no field exactly and folds to Name. In the third case "Name" and "name" both
  // land in Name, where the later "y" wins, while "NAME" goes to its exact field. Names that only
  // share a prefix match nothing.
  const Case cases[] = {
      {R"({"NAME":"x"})", "", "x", ""},
      {R"({"nAmE":"x"})", "x", "", ""},
      {R"({"Name":"x","name":"y","NAME":"z"})", "y", "z", ""},
      {R"({"\u212aind":"k"})", "", "", "k"},  // KELVIN SIGN folds to k
      {R"({"Kinds":"k","Kin":"k"})", "", "", ""},
  };
  for (const auto& c : cases) {
    Names n;
    EXPECT_FALSE(utils::DecodeJson(c.in, record, n)) << "input: " << c.in;
    EXPECT_EQ(n.Name, c.name) << "input: " << c.in;
    EXPECT_EQ(n.NAME, c.upper) << "input: " << c.in;
    EXPECT_EQ(n.Kind, c.kind) << "input: " << c.in;
  }
}

// Every field starts non-empty, so a decode that keeps, merges or clears it shows in the output.
struct Holder {
  std::map<std::string, int32_t> Table{{"keep", 1}};
  std::optional<Inner> Opt;
  nlohmann::json Any = 5;
  utils::RawJson Raw{"old"};
};

TEST(DecodeJson, TablesOptionalsAnyAndRawValues) {
  const JsonRecord<Holder> record("Holder", {
                                                JsonField("Table", &Holder::Table),
                                                JsonField("Opt", &Holder::Opt, InnerRecord()),
                                                JsonField("Any", &Holder::Any),
                                                JsonField("Raw", &Holder::Raw),
                                            });
  Holder h;
  // Table entries merge into the existing table, so "keep" stays, and the mistyped "a" is still
  // inserted as 0. Any keeps the last duplicate "a".
  EXPECT_EQ(utils::DecodeJson(R"({"Table":{"b":2,"a":"x"},"Opt":{"N":3},)"
                              R"("Any":{"z":[1,2.50,"s<"],"a":{"k":1},"a":{"k":2}},"Raw":  {"x" : [1, 2.0]} })",
                              record, h)
                .message(),
            "json: cannot unmarshal string into field Holder.Table.a of type int32");
  EXPECT_EQ(utils::EncodeJson(h, record).value,
            R"({"Table":{"a":0,"b":2,"keep":1},"Opt":{"Name":"","N":3},"Any":{"a":{"k":2},"z":[1,2.5,"s\u003c"]},)"
            R"("Raw":{"x":[1,2.0]}})");
  EXPECT_EQ(h.Raw.text, R"({"x" : [1, 2.0]})");

  // null empties the table, resets the optional and any value, and turns Raw's text into "null".
  EXPECT_FALSE(utils::DecodeJson(R"({"Table":null,"Opt":null,"Any":null,"Raw":null})", record, h));
  EXPECT_EQ(utils::EncodeJson(h, record).value, R"({"Table":{},"Opt":null,"Any":null,"Raw":null})");
  EXPECT_EQ(h.Raw.text, "null");
}

TEST(EncodeJson, WritesRecordFieldsInDeclaredOrder) {
  EXPECT_EQ(utils::EncodeJson(Inner{"x&y", -2}, InnerRecord(), utils::JsonIndent{}).value,
            "{\n\t\"Name\": \"x\\u0026y\",\n\t\"N\": -2\n}");
}

TEST(DecodeAny, KeepsTheLastDuplicateAndReadsNumbersAsDoubles) {
  // The integer is too large for exact storage and is read as a double, so it comes back as
  // 12345678901234567000. The second "b" replaces the first, and keys come out sorted.
  const auto [v, err] = utils::DecodeAny(R"({"b":1,"a":[true,null,"\u003c",12345678901234567890],"b":2.50})");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(v["a"][3].is_number_float());
  EXPECT_EQ(utils::EncodeAny(v).value, R"({"a":[true,null,"\u003c",12345678901234567000],"b":2.5})");

  EXPECT_EQ(utils::DecodeAny("[1e400]").error.message(),
            "json: cannot unmarshal number 1e400 into value of type double");
  const auto bad = utils::DecodeAny("[1,");
  EXPECT_EQ(bad.error.message(), "unexpected end of JSON input");
  // After a syntax error the value is null, not a partial array.
  EXPECT_TRUE(bad.value.is_null());
}

TEST(JsonReader, LimitsNesting) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  utils::RawJson raw;
  // 10000 nested arrays decode; one more level is refused.
  EXPECT_FALSE(utils::DecodeJson(nested(10000), utils::JsonRawCodec(), raw));
  EXPECT_EQ(utils::DecodeJson(nested(10001), utils::JsonRawCodec(), raw).message(),
            "invalid character '[' exceeded max depth");
}

// Memory that runs out while a value is being decoded fails that decoding
// with std::bad_alloc; tearing down what was built must not need memory
// itself (nlohmann's destructor of a container allocates), or the process
// ends. Each case decodes in a child under an address-space limit that the
// value cannot fit in.
TEST(DecodeJson, MemoryRunningOutDuringADecodingFailsItAndNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an address-space limit";
#else
  using Objects = std::vector<std::map<std::string, nlohmann::json> >;
  // Each element is 38 characters, so the array runs past 15 million characters, and the table
  // holds it twice.
  std::string text = "[";
  for (int i = 0; i < 400000; ++i) text += R"({"k":[1,"two",{"three":[3]}],"v":"x"},)";
  text += "null]";
  const std::string table = R"({"t":)" + text + R"(,"u":)" + text + "}";
  struct Case {
    const char* what;
    std::function<void()> decode;
  };
  const Case cases[] = {
      {"any JSON", [&] { static_cast<void>(utils::DecodeAny(text)); }},
      {"a list of tables",
       [&] {
         Objects out;
         static_cast<void>(
             utils::DecodeJson(text, utils::JsonVectorCodec(utils::JsonMapCodec(utils::JsonAnyCodec())), out));
       }},
      {"a table of any JSON",
       [&] {
         std::map<std::string, nlohmann::json> out;
         static_cast<void>(utils::DecodeJson(table, utils::JsonMapCodec(utils::JsonAnyCodec()), out));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in its own child, so running out of memory or ending by signal stays out of
    // the test process.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The limit is the child's current address-space size, the first /proc/self/statm field in
      // pages, plus 64 MiB of room.
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
      const rlimit as{limit, limit};
      // Exit 3 is not 0, so a limit that cannot be set fails the case.
      if (setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
      // An emulator (qemu-user for the 32-bit tree) reserves the guest's
      // whole address space up front, so the limit holds nothing back.
      if (void* volatile probe = std::malloc(128u << 20)) {
        std::free(probe);
        _exit(4);
      }
      // Only std::bad_alloc counts as a pass. A crash or terminate during unwinding ends the child
      // by signal, which the parent reports.
      try {
        c.decode();
      } catch (const std::bad_alloc&) {
        // _exit skips the inherited static destructors and atexit handlers that plain exit would
        // run in the child.
        _exit(0);
      }
      _exit(2);  // it fitted: the case proves nothing
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // GTEST_SKIP returns from the whole test, so the remaining cases are skipped as well.
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "an address-space limit holds nothing back here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
#endif
}

}  // namespace
