/*
 * Tests TransformPolicyFileTypesToFlatJson, which reads the file-type database at
 * conf/vtp_file_types.json under the product paths. It expands each policy item's top-level type
 * uids into their sub-types, merges the actions that reach each sub-type, and writes one
 * tab-indented object keyed by sub-type uid. Other tests cover how ReadFileTypesDB reuses a parsed
 * database until the file changes, what the transform does under utils::NoBlocking, and how
 * loadFileTypesFromJson builds its lookup tables. Fixture writes a database into a fresh temporary
 * directory, and Run calls the transform with the param "PARAM".
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "transform/file_types_db.h"
#include "transform/transform.h"
#include "utils/no_blocking.h"

namespace {

using testing_support::CaptureSink;
using testing_support::TempDir;
using testing_support::WriteFile;

// A database object wrapped in the file's outer members.
std::string Database(const std::string& object) {
  // Wraps the object as {"data":{"simplified_tp_dc":{"version":1,"data":OBJECT}}}, the outer shape
  // the reader expects.
  return R"({"data":{"simplified_tp_dc":{"version":1,"data":)" + object + "}}}";
}

// T has the sub-types S1 and S2; L has none; U lists S1 again with other
// extensions, after T.
const std::string kDatabase = Database(R"({
  "file_types": [
    {"uid": "T", "description": "Documents", "tags": ["t1"], "meta_data": {"ft_id": 1},
     "sub_file_types": [
       {"uid": "S1", "extensions": ["doc", "docx"],
        "meta_data": {"ft_id": 7, "magic": [{"byte_offset": "0", "type": "hex", "value": "d0cf"}]}},
       {"uid": "S2"}
     ]},
    {"uid": "L", "extensions": ["txt"]},
    {"uid": "U", "sub_file_types": [{"uid": "S1", "extensions": ["other"], "meta_data": {"ft_id": 99}},
                                    {"uid": "S3", "extensions": [], "meta_data": {"ft_id": -3}}]}
  ],
  "ft_tags": [{"uid": "t1", "displayName": "Office", "tag": "office", "ignored": [1]}]
})");

// Passing nullopt writes no database file, for the missing-file case; each Fixture gets its own
// directory.
struct Fixture {
  TempDir dir;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  utils::Logger logger{sink, utils::LogLevel::kDebug};

  explicit Fixture(const std::optional<std::string>& database = kDatabase) {
    if (database) WriteFile(dir.path() / "conf/vtp_file_types.json", *database);
  }
  // The directory serves as both the first and the third product path.
  std::string Run(const std::string& data) {
    return transform::JsonTransformFunc::TransformPolicyFileTypesToFlatJson(
        data, "PARAM", logger, {dir.path().string(), "", dir.path().string()});
  }
};

// uids are spliced in raw, so Item("\"T\"", "Block", false) gives
// {"uid":["T"],"action":{"commonAction":"Block","sandbox":false}}.
std::string Item(const std::string& uids, const std::string& action, bool sandbox) {
  return R"({"uid":[)" + uids + R"(],"action":{"commonAction":")" + action + R"(","sandbox":)" +
         (sandbox ? "true" : "false") + "}}";
}

// T reaches S1 and S2. ft_id is written as a string, and S2, which has no extensions or id, gets
// null and "0". Members appear in the order extensions, ft_id, action, and success writes no
// record.
TEST(TransformPolicyFileTypesToFlatJson, WritesEachReachedSubTypeIndented) {
  Fixture f;
  EXPECT_EQ(f.Run("[" + Item(R"("T")", "Inspect", true) + "]"),
            "{\n"
            "\t\"S1\": {\n"
            "\t\t\"extensions\": [\n\t\t\t\"doc\",\n\t\t\t\"docx\"\n\t\t],\n"
            "\t\t\"ft_id\": \"7\",\n"
            "\t\t\"action\": {\n\t\t\t\"commonAction\": \"Inspect\",\n\t\t\t\"sandbox\": true\n\t\t}\n"
            "\t},\n"
            "\t\"S2\": {\n"
            "\t\t\"extensions\": null,\n"
            "\t\t\"ft_id\": \"0\",\n"
            "\t\t\"action\": {\n\t\t\t\"commonAction\": \"Inspect\",\n\t\t\t\"sandbox\": true\n\t\t}\n"
            "\t}\n"
            "}");
  EXPECT_TRUE(f.sink->Lines().empty());
}

// Only a top-level type's uid expands; a sub-type's uid, a type without sub-types, or an unknown
// uid gives "{}".
TEST(TransformPolicyFileTypesToFlatJson, OnlyTopLevelTypesReachSubTypes) {
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"[]", "{}"},
      {"null", "{}"},
      {"[" + Item(R"("S1")", "Block", false) + "]", "{}"},  // a sub-type uid alone
      {"[" + Item(R"("L")", "Block", false) + "]", "{}"},   // no sub-types
      {"[" + Item(R"("nope")", "Block", false) + "]", "{}"},
      // S1 keeps the first record's extensions and id; S3's empty list stays [].
      {"[" + Item(R"("U")", "Bypass", false) + "]",
       "{\n\t\"S1\": {\n\t\t\"extensions\": [\n\t\t\t\"doc\",\n\t\t\t\"docx\"\n\t\t],\n\t\t\"ft_id\": \"7\",\n"
       "\t\t\"action\": {\n\t\t\t\"commonAction\": \"Bypass\",\n\t\t\t\"sandbox\": false\n\t\t}\n\t},\n"
       "\t\"S3\": {\n\t\t\"extensions\": [],\n\t\t\"ft_id\": \"-3\",\n"
       "\t\t\"action\": {\n\t\t\t\"commonAction\": \"Bypass\",\n\t\t\t\"sandbox\": false\n\t\t}\n\t}\n}"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Run(c.data), c.want) << c.data;
  }
}

// Each pair runs in both orders and must give the same result. Inspect sandboxed with
// InspectAndClean gives a sandboxed InspectAndClean. Inspect sandboxed with Block gives an
// unsandboxed Block. Inspect beats Bypass.
TEST(TransformPolicyFileTypesToFlatJson, MergesActionsIndependentlyOfOrder) {
  struct Case {
    std::string a, b;
    std::string want;  // S1's action
  } cases[] = {
      {Item(R"("T")", "Inspect", true), Item(R"("T")", "InspectAndClean", false),
       R"({"commonAction": "InspectAndClean", "sandbox": true})"},
      {Item(R"("T")", "Inspect", true), Item(R"("T")", "Block", false),
       R"({"commonAction": "Block", "sandbox": false})"},
      {Item(R"("T")", "Inspect", false), Item(R"("T")", "Bypass", false),
       R"({"commonAction": "Inspect", "sandbox": false})"},
      {Item(R"("T")", "Inspect", false), Item(R"("T", "T")", "Inspect", true),
       R"({"commonAction": "Inspect", "sandbox": true})"},
  };
  for (const Case& c : cases) {
    for (const std::string& data : {"[" + c.a + "," + c.b + "]", "[" + c.b + "," + c.a + "]"}) {
      Fixture f;
      const std::string out = f.Run(data);
      // The action object is the last member of S1, written on five lines.
      const size_t at = out.find("\"action\": ");
      ASSERT_NE(at, std::string::npos) << data << "\n" << out;
      // Skipping 10 characters passes `"action": `, and the length runs through the closing brace.
      // Dropping the newlines and tabs and adding a space after each `,"` turns the five-line
      // object into the one-line form of want.
      std::string action = out.substr(at + 10, out.find('}', at) - at - 9);
      std::erase(action, '\n');
      std::erase(action, '\t');
      for (size_t p; (p = action.find(",\"")) != std::string::npos;) action.replace(p, 2, ", \"");
      EXPECT_EQ(action, c.want) << data;
    }
  }
}

// Failures include bad input shapes, a missing or wrongly wrapped database, and type errors
// anywhere in the database, even in nested sub-types and tags. Other failures are sandboxed
// Inspect merged with Block or Bypass, and an unknown or lowercase action. Each answers "PARAM"
// and writes exactly one error record.
TEST(TransformPolicyFileTypesToFlatJson, FailuresAnswerParamWithOneRecord) {
  const std::string valid = "[" + Item(R"("T")", "Inspect", true) + "]";
  struct Case {
    std::optional<std::string> database;
    std::string data;
    std::string record;  // the start of the record's value
  } cases[] = {
      {kDatabase, R"({"uid":["T"]})", "Error Unmarshal current defaultFileTypes scheme: "},
      {kDatabase, R"([{"uid":"T"}])", "Error Unmarshal current defaultFileTypes scheme: "},
      {kDatabase, "[" + Item(R"("T")", "Inspect", true) + ",{\"action\":{\"sandbox\":1}}]",
       "Error Unmarshal current defaultFileTypes scheme: "},
      {std::nullopt, valid, "Error reading /conf/vtp_file_types.json: open "},
      {R"({"data":[]})", valid, "Error on flatFileTypes: No file types object in:  /conf/vtp_file_types.json"},
      {"", valid, "Error on flatFileTypes: No file types object in:  /conf/vtp_file_types.json"},
      {Database(R"({"file_types":[{"uid":"T","meta_data":{"ft_id":"7"}}]})"), valid, "Error on flatFileTypes: json: "},
      {Database(R"({"file_types":[{"uid":"T","meta_data":{"ft_id":7.0}}]})"), valid, "Error on flatFileTypes: json: "},
      {Database(R"({"file_types":[{"uid":"T","meta_data":{"ft_id":2147483648}}]})"), valid,
       "Error on flatFileTypes: json: "},
      {Database(R"({"file_types":[{"uid":"T","meta_data":{"magic":[{"byte_offset":0}]}}]})"), valid,
       "Error on flatFileTypes: json: "},
      {Database(R"({"file_types":[{"uid":"T","extensions":[1]}]})"), valid, "Error on flatFileTypes: json: "},
      {Database(R"({"file_types":[{"uid":"T","sub_file_types":[{"uid":"S","sub_file_types":[{"tags":"x"}]}]}]})"),
       valid, "Error on flatFileTypes: json: "},
      {Database(R"({"ft_tags":[{"uid":"t","displayName":false}]})"), valid, "Error on flatFileTypes: json: "},
      {kDatabase, "[" + Item(R"("T")", "Inspect", true) + "," + Item(R"("T")", "Block", true) + "]",
       "Error on flatFileTypes: action is not supported"},
      {kDatabase, "[" + Item(R"("T")", "Inspect", true) + "," + Item(R"("T")", "Bypass", true) + "]",
       "Error on flatFileTypes: action is not supported"},
      {kDatabase, "[" + Item(R"("T")", "Detect", false) + "]",
       "Error on flatFileTypes: action is not a common action: Detect"},
      {kDatabase, "[" + Item(R"("T")", "inspect", false) + "]",
       "Error on flatFileTypes: action is not a common action: inspect"},
  };
  for (const Case& c : cases) {
    Fixture f(c.database);
    testing::internal::CaptureStdout();  // the file reader prints its error
    EXPECT_EQ(f.Run(c.data), "PARAM") << c.data << " over " << c.database.value_or("(no file)");
    // Ends the capture started above and discards the printed text.
    testing::internal::GetCapturedStdout();
    const auto lines = f.sink->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.data;
    const std::string prefix = "TransformPolicyFileTypesToFlatJson=\"" + c.record;
    // rfind from position 0 returns 0 only when the record starts with "level=error ".
    EXPECT_EQ(lines[0].rfind("level=error ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(prefix), std::string::npos) << lines[0];
  }
}

TEST(TransformPolicyFileTypesToFlatJson, EscapesMarkupInNamesAndExtensions) {
  Fixture f(Database(R"({"file_types":[{"uid":"T","sub_file_types":[{"uid":"a<b>&c","extensions":["<&>"]}]}]})"));
  EXPECT_EQ(f.Run("[" + Item(R"("T")", "Block", false) + "]"),
            "{\n\t\"a\\u003cb\\u003e\\u0026c\": {\n\t\t\"extensions\": [\n\t\t\t\"\\u003c\\u0026\\u003e\"\n\t\t],\n"
            "\t\t\"ft_id\": \"0\",\n\t\t\"action\": {\n\t\t\t\"commonAction\": \"Block\",\n"
            "\t\t\t\"sandbox\": false\n\t\t}\n\t}\n}");
}

using testing_support::SetMTime;

// The database is parsed once while the file stays as it is, and the next
// request after a change sees the change, also a change that keeps the size
// and moves the time by less than a second; a database broken by a change
// fails the request after it.
TEST(TransformPolicyFileTypesToFlatJson, DatabaseParsedOnceAndChangesSeenAtTheNextRequest) {
  // All requests use item, on type L2, whose one sub-type S carries the extension that each
  // rewrite changes.
  Fixture f;
  const std::string path = f.dir.Sub("conf/vtp_file_types.json");
  const std::string item = "[" + Item(R"("L2")", "Block", false) + "]";
  const auto with_extension = [](const std::string& ext) {
    return Database(R"({"file_types":[{"uid":"L2","sub_file_types":[{"uid":"S","extensions":[")" + ext + R"("]}]}]})");
  };
  WriteFile(path, with_extension("aaa"));
  SetMTime(path, 1'600'000'000, 100);
  testing_support::WaitPastChange(path);
  EXPECT_NE(f.Run(item).find("\"aaa\""), std::string::npos);
  auto [first, err1] = transform::ReadFileTypesDB(path);
  auto [again, err2] = transform::ReadFileTypesDB(path);
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  // The same pointer from two reads shows the parsed database was reused.
  EXPECT_EQ(first.get(), again.get()) << "an unchanged database was parsed again";

  WriteFile(path, with_extension("bbb"));  // same size
  SetMTime(path, 1'600'000'000, 200);
  EXPECT_NE(f.Run(item).find("\"bbb\""), std::string::npos);
  // The request after the same-size rewrite saw "bbb", and the reader now holds a new object.
  EXPECT_NE(transform::ReadFileTypesDB(path).value.get(), first.get());
  // An earlier result still holds the old extensions after the reload.
  EXPECT_EQ(first->value.FlatFileTypes.at("S").Extensions, std::vector<std::string>{"aaa"})
      << "a copy held by a request changes under it";

  // A numeric uid makes the database fail to load, so the request answers "PARAM"; the next
  // rewrite must recover without any other step.
  WriteFile(path, Database(R"({"file_types":[{"uid":5}]})"));
  SetMTime(path, 1'600'000'000, 300);
  EXPECT_EQ(f.Run(item), "PARAM");
  WriteFile(path, with_extension("ccc"));
  SetMTime(path, 1'600'000'000, 400);
  EXPECT_NE(f.Run(item).find("\"ccc\""), std::string::npos);
  const auto lines = f.sink->Lines();
  // Only the broken database wrote a record in this whole test.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error on flatFileTypes: "), std::string::npos) << lines[0];
}

// On a thread that may not block (a server's I/O thread) the transform
// answers from a current database exactly what it answers elsewhere, and
// through TransformJson gives up, without a record, where the database must
// be read first; an input that does not decode needs no database.
TEST(TransformPolicyFileTypesToFlatJson, WhereBlockingIsNotAllowedAnswersTheSameFromACurrentDatabase) {
  // Items T and U reach S1, S2 and S3, so the answer needs the database.
  Fixture f;
  const std::string path = f.dir.Sub("conf/vtp_file_types.json");
  const utils::ProductPaths paths{f.dir.path().string(), "", f.dir.path().string()};
  const std::string items = "[" + Item(R"("T", "U")", "Inspect", true) + "]";
  // Runs the transform under NoBlocking and turns a WouldBlock exception into the text "would
  // block".
  auto quick = [&](const std::string& data) -> std::string {
    const utils::NoBlocking no_blocking;
    try {
      return transform::TransformJson("TransformPolicyFileTypesToFlatJson", f.logger, "PARAM", data, paths);
    } catch (const utils::WouldBlock&) {
      return "would block";
    }
  };
  SetMTime(path, 1'600'000'000, 100);
  testing_support::WaitPastChange(path);
  // The file has just changed, so the database must be read, and the non-blocking call gives up.
  EXPECT_EQ(quick(items), "would block");
  const std::string answer = f.Run(items);
  EXPECT_NE(answer.find("\"S3\""), std::string::npos) << answer;
  // After Run has read the database, the non-blocking call gives the same answer.
  EXPECT_EQ(quick(items), answer);
  // Input that does not decode fails before the database is needed; this writes the test's only
  // record.
  EXPECT_EQ(quick("{}"), "PARAM");
  // The trailing space changes the file, so the database must be read again.
  WriteFile(path, kDatabase + " ");
  SetMTime(path, 1'600'000'000, 200);
  EXPECT_EQ(quick(items), "would block");
  const auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error Unmarshal current defaultFileTypes scheme: "), std::string::npos) << lines[0];
}

// A type uid seen again keeps its first record in every table, and a sub-type that reuses its
// parent's uid does not replace the parent in the flat table. ResolveUidsByFileType lists a
// top-level type's sub-types in order and is empty for a sub-type. Sub-types of sub-types are left
// out of the flat table, and unknown uids resolve to no extensions and to id "0".
TEST(FileTypesDB, TablesKeepTheFirstRecordOfAUid) {
  const auto [db, err] = transform::loadFileTypesFromJson(Database(R"({
    "file_types": [
      {"uid": "A", "description": "first", "sub_file_types": [{"uid": "X", "extensions": ["x1"]}, {"uid": "A"}]},
      {"uid": "A", "description": "second", "sub_file_types": [{"uid": "Y", "meta_data": {"ft_id": 5}}]},
      {"uid": "B", "sub_file_types": [{"uid": "X", "extensions": ["x2"]},
                                      {"uid": "Z", "sub_file_types": [{"uid": "deep"}]}]}
    ],
    "ft_tags": [{"uid": "t", "tag": "one"}, {"uid": "t", "tag": "two"}]})"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(db.FileTypes.at("A").Description, "first");
  EXPECT_EQ(db.FlatFileTypes.at("A").Description, "first");  // not replaced by its own sub-type
  EXPECT_EQ(db.FileTypeTags.at("t").Tag, "one");
  EXPECT_EQ(db.ResolveUidsByFileType("A"), (std::vector<std::string>{"X", "A"}));
  EXPECT_TRUE(db.ResolveUidsByFileType("X").empty());
  // The second A's sub-types still enter the flat table.
  EXPECT_EQ(db.ResolveFileTypeIdByUid("Y"), "5");
  EXPECT_EQ(db.ResolveExtensionsByUid("X"), (std::vector<std::string>{"x1"}));
  EXPECT_FALSE(db.FlatFileTypes.contains("deep"));
  EXPECT_EQ(db.ResolveExtensionsByUid("absent"), std::vector<std::string>{});
  EXPECT_EQ(db.ResolveFileTypeIdByUid("absent"), "0");
}

}  // namespace
