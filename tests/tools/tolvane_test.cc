// The set-file conversion tool, run as halvard runs it, and the converter
// stand-in's format, which tests and demo trees write set files in.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tolvane_converter/tolvane.h"
#include "tests/support/test_support.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kTolvane[] = HALVARD_BIN_DIR "/tolvane";

// Each "@name" in a case (up to the next blank) stands for that file in the
// test's directory.
std::string Expand(const std::string& text, const TempDir& dir) {
  std::string out;
  size_t pos = 0;
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', pos)) {
    const size_t end = std::min(text.find(' ', at), text.size());
    out += text.substr(pos, at - pos) + dir.Sub(text.substr(at + 1, end - at - 1));
    pos = end;
  }
  return out + text.substr(pos);
}

struct ToolRun {
  std::string output;
  std::string error;  // empty for status 0
};

ToolRun Tolvane(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTolvane};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [out, err] = utils::SystemRunner().Run(argv);
  return {out, err ? err.message() : ""};
}

TEST(TolvaneTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string output;     // '@' expanded
    bool ok;
    std::string converted;  // JSON file written, "" for none
    std::string source;     // value of "from" in it
  };
  const Case cases[] = {
      {{}, "bad input  files \n", false, "", ""},
      {{"-i", "@a.set"}, "bad input  files \n", false, "", ""},
      {{"-o", "@b.json"}, "bad input  files \n", false, "", ""},
      {{"-o", "@b.json", "-i"}, "bad inputs \n", false, "", ""},
      {{"-i", "@a.set", "-o"}, "bad inputs \n", false, "", ""},
      {{"-i", "@a.set", "-o", "@b.json"}, "", true, "b.json", "a"},
      {{"-o", "@b.json", "-i", "@a.set"}, "", true, "b.json", "a"},
      {{"-i", "@a.set", "-o", "@b.json", "-i", "@c.set"}, "", true, "b.json", "c"},
      {{"-i", "@a.set", "-o", "@x.json", "-o", "@b.json"}, "", true, "b.json", "a"},
      {{"-x", "-i", "@a.set", "-o", "@b.json"}, "", true, "b.json", "a"},
      {{"-i", "@a.set", "extra", "-o", "@b.json", "more"}, "", true, "b.json", "a"},
      // The value after -i is taken even when it looks like an option.
      {{"-i", "-o", "@b.json"}, "bad input  files \n", false, "", ""},
      // Options are compared whole and case-sensitively.
      {{"-I", "@a.set", "-O", "@b.json"}, "bad input  files \n", false, "", ""},
      {{"-i", "@missing.set", "-o", "@b.json"}, "convert of file @missing.set failed \n", false,
       "", ""},
      {{"-i", "@a.set", "-o", "@no/dir/b.json"}, "convert of file @a.set failed \n", false, "",
       ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir.Sub("a.set"), "from a\n");
    WriteFile(dir.Sub("c.set"), "from c\n");
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(Expand(a, dir));
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun run = Tolvane(args);
    EXPECT_EQ(run.output, Expand(c.output, dir));
    EXPECT_EQ(run.error, c.ok ? "" : "exit status 1");
    for (const char* name : {"b.json", "x.json"}) {
      EXPECT_EQ(fs::exists(dir.Sub(name)), c.converted == name) << name;
    }
    if (!c.converted.empty() && fs::exists(dir.Sub(c.converted))) {
      EXPECT_EQ(ReadFile(dir.Sub(c.converted)), "{\n  \"from\": \"" + c.source + "\"\n}\n");
    }
  }
}

TEST(TolvaneTest, DebugSwitchSetsUpTraceInProductLog) {
  TempDir dir;
  ScopedEnv gwdir("GWDIR", dir.path().string());
  fs::create_directories(dir.path() / "log");
  WriteFile(dir.Sub("a.set"), "from a\n");
  const std::string trace = dir.Sub("log/tolvane.elg");

  const ToolRun run = Tolvane({"-d", "-d", "-i", dir.Sub("a.set"), "-o", dir.Sub("b.json")});
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.error, "");
  const std::string setup = "TdInit app=tolvane file=" + trace +
                            " limit=20971520 files=10\n"
                            "TdAddTopic topic=TOLVA level=5\n"
                            "TdAddTopic topic=TPUTILS level=5\n";
  EXPECT_EQ(ReadFile(trace), setup + setup + "[TPUTILS] convert " + dir.Sub("a.set") + " to " +
                                 dir.Sub("b.json") + ": done\n");
}

TEST(TolvaneTest, NoTraceWithoutDebugSwitch) {
  TempDir dir;
  ScopedEnv gwdir("GWDIR", dir.path().string());
  fs::create_directories(dir.path() / "log");
  WriteFile(dir.Sub("a.set"), "from a\n");
  EXPECT_EQ(Tolvane({"-i", dir.Sub("a.set"), "-o", dir.Sub("b.json")}).error, "");
  EXPECT_FALSE(fs::exists(dir.Sub("log/tolvane.elg")));
}

TEST(TolvaneTest, DebugWithoutProductTreeFailsBeforeConverting) {
  TempDir dir;
  ScopedEnv gwdir("GWDIR", std::nullopt);
  WriteFile(dir.Sub("a.set"), "from a\n");
  const ToolRun run = Tolvane({"-i", dir.Sub("a.set"), "-o", dir.Sub("b.json"), "-d"});
  EXPECT_EQ(run.error, "exit status 1");
  EXPECT_EQ(run.output, "no path for the debug trace file \n");
  EXPECT_FALSE(fs::exists(dir.Sub("b.json")));
}

// halvard runs the copy in the product tree's bin/, with nothing beside it.
TEST(TolvaneTest, RunsWhenCopiedIntoProductTree) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::copy_file(kTolvane, dir.path() / "bin/tolvane");
  WriteFile(dir.Sub("a.set"), "from a\n");
  auto [out, err] = utils::SystemRunner().Run(
      {dir.Sub("bin/tolvane"), "-i", dir.Sub("a.set"), "-o", dir.Sub("b.json")});
  EXPECT_TRUE(err.ok()) << err.message() << out;
  EXPECT_TRUE(fs::exists(dir.Sub("b.json")));
}

TEST(TolvaneConverterTest, Format) {
  struct Case {
    std::string set;
    std::string json;  // "" when the converter refuses
  };
  const Case cases[] = {
      {"", "{}\n"},
      {"# note\n\n  name  two words  \r\n", "{\n  \"name\": \"two words\"\n}\n"},
      {"n -12\nq \"7\"\nt true\nf false\nz null\nbig 99999999999999999999\nx 1e3\n",
       "{\n  \"n\": -12,\n  \"q\": \"7\",\n  \"t\": true,\n  \"f\": false,\n  \"z\": null,\n"
       "  \"big\": \"99999999999999999999\",\n  \"x\": \"1e3\"\n}\n"},
      {"b 1\na 2\n", "{\n  \"b\": 1,\n  \"a\": 2\n}\n"},
      {"s {\n l [\n  v\n  {\n   id 3\n  }\n  [\n   4\n  ]\n ]\n e {\n }\n}\n",
       "{\n  \"s\": {\n    \"l\": [\n      \"v\",\n      {\n        \"id\": 3\n      },\n"
       "      [\n        4\n      ]\n    ],\n    \"e\": {}\n  }\n}\n"},
      {"s {\n", ""},              // unclosed
      {"}\n", ""},                // unmatched
      {"l [\n}\n", ""},           // wrong closer
      {"lonely\n", ""},           // name without a value
      {"l [\n  k v\n  k {\n]\n", "{\n  \"l\": [\n    \"k v\",\n    \"k {\"\n  ]\n}\n"},
      {"a 1\na 2\n", ""},         // same name twice
      {"a {\n}\na 2\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    TempDir dir;
    WriteFile(dir.Sub("in.set"), c.set);
    const bool ok = TPUTILS_TOLVA::tolvane(dir.Sub("in.set").c_str(), dir.Sub("out.json").c_str());
    EXPECT_EQ(ok, !c.json.empty());
    if (ok) {
      EXPECT_EQ(ReadFile(dir.Sub("out.json")), c.json);
    } else {
      // A refused input leaves the output untouched.
      EXPECT_FALSE(fs::exists(dir.Sub("out.json")));
    }
  }
}

TEST(TolvaneConverterTest, InputOrOutputUnusable) {
  TempDir dir;
  WriteFile(dir.Sub("in.set"), "a 1\n");
  EXPECT_FALSE(TPUTILS_TOLVA::tolvane(dir.Sub("none.set").c_str(), dir.Sub("o.json").c_str()));
  EXPECT_FALSE(TPUTILS_TOLVA::tolvane(dir.path().c_str(), dir.Sub("o.json").c_str()));
  EXPECT_FALSE(TPUTILS_TOLVA::tolvane(dir.Sub("in.set").c_str(), dir.path().c_str()));
  EXPECT_FALSE(TPUTILS_TOLVA::tolvane(nullptr, dir.Sub("o.json").c_str()));
}

}  // namespace
