/*
 * Checks how LoadFileTypesFromJson reads conf/vtp_file_types.json under a product directory into a
 * table of file types and a table of tags. Each case writes the file into a fresh temporary
 * directory, passed as all three ProductPaths members, then loads it. The error is checked three
 * ways: an exact message, any error ("*"), or none. Both tables are flattened into string maps so
 * one comparison covers keys, descriptions and tag order. A second test loads with no file at all
 * and expects the open error to be both returned and printed, with an empty type table.
 */
#include "utils/file_types.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr char kNoObject[] = "No file types object in:  /conf/vtp_file_types.json";

// The database goes in as the value of data.simplified_tp_dc.data inside a version "1" envelope,
// so Wrap("{}") gives {"version":"1","data":{"simplified_tp_dc":{"data":{}}}}.
std::string Wrap(const std::string& db) { return R"({"version":"1","data":{"simplified_tp_dc":{"data":)" + db + "}}}"; }

// Types as uid -> "description|tag,tag", tags as uid -> description.
std::map<std::string, std::string> Types(const utils::FileTypes& types) {
  std::map<std::string, std::string> out;
  for (const auto& [uid, t] : types) {
    // Side check that each entry is keyed by its own Uid.
    EXPECT_EQ(uid, t.Uid);
    std::string tags;
    for (const auto& tag : t.TagUids) tags += (tags.empty() ? "" : ",") + tag;
    out[uid] = t.Description + "|" + tags;
  }
  return out;
}

// Only descriptions are kept, so a tag given only displayName and tag maps to "".
std::map<std::string, std::string> Tags(const utils::FileTypeTags& tags) {
  std::map<std::string, std::string> out;
  for (const auto& [uid, t] : tags) out[uid] = t.Description;
  return out;
}

TEST(FileTypesTest, LoadFileTypesFromJson) {
  // In the full database the first entry for a uid is kept and later duplicates dropped, for types
  // and tags alike. Member names match regardless of case ("UID"), null tags give none, and
  // entries without a uid share the key "" with the first one kept.
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // "" for success
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> tags;
  } cases[] = {
      {"full database",
       Wrap(R"({"file_types":[
             {"uid":"pdf","description":"PDF","tags":["doc","risky"],"extensions":[1,2],
              "meta_data":{"ft_id":7},"sub_file_types":[{"uid":"pdf-sub","description":"inner"}]},
             {"uid":"pdf","description":"second pdf","tags":["x"]},
             {"UID":"zip","Description":"ZIP","tags":null},
             {"uid":"exe"},
             {"description":"no uid"},
             {"description":"no uid either"}],
           "ft_tags":[{"uid":"doc","description":"Documents"},
                      {"uid":"risky","displayName":"Risky","tag":"r"},
                      {"uid":"doc","description":"later"}]})"),
       "",
       {{"pdf", "PDF|doc,risky"}, {"zip", "ZIP|"}, {"exe", "|"}, {"", "no uid|"}},
       {{"doc", "Documents"}, {"risky", ""}}},
      {"no file_types member", Wrap(R"({"ft_tags":[{"uid":"t","description":"T"}]})"), "", {}, {{"t", "T"}}},
      {"data is an array",
       R"({"data":[{"x":1},{"simplified_tp_dc":{"data":{"file_types":[{"uid":"a"}]}}}]})",
       "",
       {{"a", "|"}},
       {}},
      {"data array without the path", R"({"data":[{"x":1},{"simplified_tp_dc":{"data":[]}}]})", kNoObject, {}, {}},
      {"names on the path are case-sensitive", R"({"Data":{"simplified_tp_dc":{"data":{}}}})", kNoObject, {}, {}},
      {"database is a string", Wrap(R"("x")"), kNoObject, {}, {}},
      {"empty file", "", kNoObject, {}, {}},
      {"uid a number", Wrap(R"({"file_types":[{"uid":"ok"},{"uid":5}]})"), "*", {}, {}},
      {"tags of numbers", Wrap(R"({"file_types":[{"uid":"a","tags":[1]}]})"), "*", {}, {}},
      {"tag description an object", Wrap(R"({"ft_tags":[{"uid":"a","description":{}}]})"), "*", {}, {}},
      {"broken JSON in the database", Wrap(R"({"file_types":[{"uid":"a",}]})"), "*", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir gw;
    const utils::ProductPaths paths{gw.path().string(), gw.path().string(), gw.path().string()};
    testing_support::WriteFile(gw.path() / "conf/vtp_file_types.json", c.file);

    auto [db, err] = utils::LoadFileTypesFromJson(paths);

    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else if (c.error == "*") {
      EXPECT_TRUE(err);
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    // Tables are compared even when loading fails, and failing cases expect both empty, so one bad
    // entry also drops the good entries before it.
    EXPECT_EQ(Types(db->FileTypes), c.types);
    EXPECT_EQ(Tags(db->FileTypeTags), c.tags);
  }
}

TEST(FileTypesTest, MissingFileIsTheReadError) {
  testing_support::TempDir gw;
  const utils::ProductPaths paths{gw.path().string(), gw.path().string(), gw.path().string()};
  CaptureStdout();
  auto [db, err] = utils::LoadFileTypesFromJson(paths);
  const std::string printed = GetCapturedStdout();
  const std::string expected = "open " + gw.Sub("conf/vtp_file_types.json") + ": no such file or directory";
  EXPECT_EQ(err.message(), expected);
  EXPECT_EQ(printed, expected + "\n");
  EXPECT_TRUE(db->FileTypes.empty());
}

}  // namespace
