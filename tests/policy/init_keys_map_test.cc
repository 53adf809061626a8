/*
 * Tests InitKeysMap, which reads a key map file, a JSON object from key to entry, into
 * PathMappingEntry values. The cases cover which default values are accepted, member names that
 * differ only in case, repeated keys, type and syntax errors, and files that cannot be read; each
 * error message is compared in full.
 */
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(InitKeysMap, AcceptsOnlyTextOrObjectDefaults) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // A default is accepted only when it is a string (empty included) or an object; numbers,
  // booleans, null, arrays and a missing default are rejected with the key named. An empty object
  // loads no keys without error. A repeated key whose first entry has a bad default is accepted,
  // since only the later entry is kept. A path of the wrong type, truncated text and empty text
  // each give their decoding error.
  const Case cases[] = {
      {"{}", ""},
      {R"({"k":{"path":"a","default":""}})", ""},
      {R"({"k":{"path":"a","default":{}}})", ""},
      {R"({"k":{"path":"a","default":"1"}})", ""},
      {R"({"k":{"path":"a","default":0}})", "invalid default value for key: k"},
      {R"({"k":{"path":"a","default":true}})", "invalid default value for key: k"},
      {R"({"k":{"path":"a","default":null}})", "invalid default value for key: k"},
      {R"({"k":{"path":"a","default":["x"]}})", "invalid default value for key: k"},
      {R"({"k":{"path":"a"}})", "invalid default value for key: k"},
      {R"({"ok":{"default":"d"},"bad":{"default":1.5}})", "invalid default value for key: bad"},
      // An entry that is no object has no default either.
      {R"({"k":5})", "invalid default value for key: k"},
      {R"({"k":{"path":"a","default":1},"k":{"path":"b","default":"d"}})", ""},
      {R"({"k":{"path":5,"default":"d"}})",
       "json: cannot unmarshal number into field PathMappingEntry.k.path of type string"},
      {R"({"k":{"path":"a","default":"d"})", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  TempDir gw;
  // One path serves every case; WriteFile overwrites it each time.
  const std::string path = gw.Sub("conf/map");
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    const auto [keys, err] = policy::InitKeysMap(path);
    EXPECT_EQ(err.message(), c.error) << "input: " << c.text;
  }
}

// Member names match whatever their case, so PATH, DEFAULT, File, LOCALSETPATH and
// jsontransformfuncname fill the same fields as the exact spellings, and an unknown member is
// ignored. An object default is kept as parsed JSON, its null member included.
TEST(InitKeysMap, FillsEntriesWhateverTheMemberNamesCase) {
  TempDir gw;
  WriteFile(gw.Sub("map"), R"({
    "exact": {"path": "a/b", "default": {"z": [1, "<"], "a": null}, "file": "f.set",
              "localSetPath": "$PROFILE/x", "jsonTransformFuncName": "T", "unknown": [{}]},
    "folded": {"PATH": "c", "DEFAULT": "d", "File": "g", "LOCALSETPATH": "y", "jsontransformfuncname": "U"}
  })");
  const auto [keys, err] = policy::InitKeysMap(gw.Sub("map"));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(keys.size(), 2u);

  const defs::PathMappingEntry& exact = keys.at("exact");
  EXPECT_EQ(exact.Path, "a/b");
  EXPECT_EQ(exact.DefValue, json::parse(R"({"z": [1, "<"], "a": null})"));
  EXPECT_EQ(exact.Filename, "f.set");
  EXPECT_EQ(exact.LocalSetPath, "$PROFILE/x");
  EXPECT_EQ(exact.TransformCB, "T");

  const defs::PathMappingEntry& folded = keys.at("folded");
  EXPECT_EQ(folded.Path, "c");
  EXPECT_EQ(folded.DefValue, json("d"));
  EXPECT_EQ(folded.Filename, "g");
  EXPECT_EQ(folded.LocalSetPath, "y");
  EXPECT_EQ(folded.TransformCB, "U");
}

TEST(InitKeysMap, RepeatedKeyKeepsOnlyItsLastEntry) {
  TempDir gw;
  WriteFile(gw.Sub("map"),
            R"({"k":{"path":"first","default":"1","localSetPath":"ls"},"k":{"path":"second","default":{}}})");
  const auto [keys, err] = policy::InitKeysMap(gw.Sub("map"));
  ASSERT_FALSE(err) << err.message();
  // The two entries for k collapse into one.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.at("k").Path, "second");
  EXPECT_EQ(keys.at("k").DefValue, json::object());
  // The earlier entry's members do not leak into the later one.
  EXPECT_EQ(keys.at("k").LocalSetPath, "");
}

// Both failures return an empty map along with the error. A missing file answers the open error
// with its full path.
TEST(InitKeysMap, FilesThatCannotBeRead) {
  TempDir gw;
  const auto [missing, missing_err] = policy::InitKeysMap(gw.Sub("absent"));
  EXPECT_EQ(missing_err.message(), "open " + gw.Sub("absent") + ": no such file or directory");
  EXPECT_TRUE(missing.empty());

  // A directory opens but yields no text.
  const auto [dir, dir_err] = policy::InitKeysMap(gw.path().string());
  EXPECT_EQ(dir_err.message(), "unexpected end of JSON input");
  EXPECT_TRUE(dir.empty());
}

}  // namespace
