// The set-file conversion tool, run as halvard runs it, and the converter
// stand-in's format, which tests and demo trees write set files in.

#include "platform/tolvane_converter/tolvane.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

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

using testing_support::ProgramRun;

// Everything the tool prints goes to standard output.
ProgramRun Tolvane(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kTolvane};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::RunProgram(argv);
}

TEST(TolvaneTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string output;  // '@' expanded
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
      {{"-i", "@missing.set", "-o", "@b.json"}, "convert of file @missing.set failed \n", false, "", ""},
      {{"-i", "@a.set", "-o", "@no/dir/b.json"}, "convert of file @a.set failed \n", false, "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir.Sub("a.set"), "from a\n");
    WriteFile(dir.Sub("c.set"), "from c\n");
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(Expand(a, dir));
    SCOPED_TRACE(testing::PrintToString(args));
    const ProgramRun run = Tolvane(args);
    EXPECT_EQ(run.out, Expand(c.output, dir));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.error, c.ok ? "" : "exit status 1");
    for (const char* name : {"b.json", "x.json"}) {
      EXPECT_EQ(fs::exists(dir.Sub(name)), c.converted == name) << name;
    }
    if (!c.converted.empty() && fs::exists(dir.Sub(c.converted))) {
      EXPECT_EQ(ReadFile(dir.Sub(c.converted)), "{\"from\":\"" + c.source + "\"}\n");
    }
  }
}

TEST(TolvaneTest, DebugSwitchSetsUpTraceInProductLog) {
  TempDir dir;
  ScopedEnv gwdir("GWDIR", dir.path().string());
  fs::create_directories(dir.path() / "log");
  WriteFile(dir.Sub("a.set"), "from a\n");
  const std::string trace = dir.Sub("log/tolvane.elg");

  const ProgramRun run = Tolvane({"-d", "-d", "-i", dir.Sub("a.set"), "-o", dir.Sub("b.json")});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.error, "");
  const std::string setup = "TdInit app=tolvane file=" + trace +
                            " limit=20971520 files=10\n"
                            "TdAddTopic topic=TOLVA level=5\n"
                            "TdAddTopic topic=TPUTILS level=5\n";
  EXPECT_EQ(ReadFile(trace),
            setup + setup + "[TPUTILS] convert " + dir.Sub("a.set") + " to " + dir.Sub("b.json") + ": done\n");
}

TEST(TolvaneTest, NoTraceWithoutDebugSwitch) {
  TempDir dir;
  ScopedEnv gwdir("GWDIR", dir.path().string());
  fs::create_directories(dir.path() / "log");
  WriteFile(dir.Sub("a.set"), "from a\n");
  const ProgramRun run = Tolvane({"-i", dir.Sub("a.set"), "-o", dir.Sub("b.json")});
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_FALSE(fs::exists(dir.Sub("log/tolvane.elg")));
}

TEST(TolvaneTest, DebugWithoutProductTreeFailsBeforeConverting) {
  TempDir dir;
  ScopedEnv gwdir("GWDIR", std::nullopt);
  WriteFile(dir.Sub("a.set"), "from a\n");
  const ProgramRun run = Tolvane({"-i", dir.Sub("a.set"), "-o", dir.Sub("b.json"), "-d"});
  EXPECT_EQ(run.error, "exit status 1");
  EXPECT_EQ(run.out, "no path for the debug trace file \n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(dir.Sub("b.json")));
}

// halvard runs the copy in the product tree's bin/, with nothing beside it.
TEST(TolvaneTest, RunsWhenCopiedIntoProductTree) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::copy_file(kTolvane, dir.path() / "bin/tolvane");
  WriteFile(dir.Sub("a.set"), "from a\n");
  const ProgramRun run =
      testing_support::RunProgram({dir.Sub("bin/tolvane"), "-i", dir.Sub("a.set"), "-o", dir.Sub("b.json")});
  EXPECT_EQ(run.error, "") << run.out << run.err;
  EXPECT_TRUE(fs::exists(dir.Sub("b.json")));
}

TEST(TolvaneConverterTest, Format) {
  struct Case {
    std::string set;
    std::string json;  // "" when the converter refuses
  };
  const Case cases[] = {
      {"", "{}\n"},
      {"# note\n\n  name  two words  \r\n", "{\"name\":\"two words\"}\n"},
      {"n -12\nq \"7\"\nt true\nf false\nz null\nbig 99999999999999999999\nx 1e3\n",
       "{\"n\":-12,\"q\":\"7\",\"t\":true,\"f\":false,\"z\":null,\"big\":\"99999999999999999999\",\"x\":\"1e3\"}\n"},
      {"b 1\na 2\n", "{\"b\":1,\"a\":2}\n"},
      {"s {\n l [\n  v\n  {\n   id 3\n  }\n  [\n   4\n  ]\n ]\n e {\n }\n}\n",
       "{\"s\":{\"l\":[\"v\",{\"id\":3},[4]],\"e\":{}}}\n"},
      {"s {\n", ""},     // unclosed
      {"}\n", ""},       // unmatched
      {"l [\n}\n", ""},  // wrong closer
      {"lonely\n", ""},  // name without a value
      {"l [\n  k v\n  k {\n]\n", "{\"l\":[\"k v\",\"k {\"]}\n"},
      {"a 1\na 2\n", ""},  // same name twice
      {"a {\n}\na 2\n", ""},
      // Quotes, backslashes and control characters are escaped; text in
      // quotes is taken as written.
      {"s a\"b\\c\x01\x7f\tz\nq \"x\\ny\"\n", "{\"s\":\"a\\\"b\\\\c\\u0001\x7f\\tz\",\"q\":\"x\\\\ny\"}\n"},
      // Each bad UTF-8 sequence becomes one U+FFFD; good ones stay.
      {"v \xffx\xe2\x82y\xed\xa0\x80z\xc3\xa9\xf0\x9f\x98\x80\n",
       "{\"v\":\"\uFFFDx\uFFFDy\uFFFD\uFFFD\uFFFDz\u00e9\U0001F600\"}\n"},
      {"n\xff 1\n", "{\"n\uFFFD\":1}\n"},
      // Names that differ only in bad bytes are the same name once replaced.
      {"n\xff 1\nn\xfe 2\n", ""},
      {"n\xff 1\nn\uFFFD {\n}\n", ""},
      // In different objects they may meet.
      {"a {\n n\xff 1\n}\nb {\n n\xfe 2\n}\n", "{\"a\":{\"n\uFFFD\":1},\"b\":{\"n\uFFFD\":2}}\n"},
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

// Blocks nested deeper than the bound are refused with the tool's failure
// line; no depth makes the converter crash.
TEST(TolvaneConverterTest, DeepNestingEndsWithStatusOne) {
  struct Case {
    int depth;
    bool ok;
  } cases[] = {{kMaxSetFileDepth, true}, {kMaxSetFileDepth + 1, false}, {10000, false}, {200000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    TempDir dir;
    std::string set;
    for (int i = 0; i < c.depth; ++i) set += i == 0 ? "b [\n" : "[\n";
    // Inside an array a nameless "[" opens the next level; close them all.
    for (int i = 0; i < c.depth; ++i) set += "]\n";
    WriteFile(dir.Sub("in.set"), set);
    const ProgramRun run = Tolvane({"-i", dir.Sub("in.set"), "-o", dir.Sub("out.json")});
    EXPECT_EQ(run.error, c.ok ? "" : "exit status 1");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.ok ? "" : "convert of file " + dir.Sub("in.set") + " failed \n");
    ASSERT_EQ(fs::exists(dir.Sub("out.json")), c.ok);
    if (c.ok) {
      // Compact: the output does not grow with the square of the nesting.
      EXPECT_LE(fs::file_size(dir.Sub("out.json")), set.size());
      const auto doc = nlohmann::json::parse(ReadFile(dir.Sub("out.json")));
      const nlohmann::json* level = &doc.at("b");
      int depth = 1;
      while (!level->empty()) {
        level = &level->at(0);
        ++depth;
      }
      EXPECT_EQ(depth, c.depth);
    }
  }
}

// The tool run with at most seconds of processor time: killed when it needs
// more. Processor time, unlike the wall clock, does not depend on what else
// the machine runs.
ProgramRun TolvaneWithCpuLimit(const std::vector<std::string>& args, rlim_t seconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{seconds, seconds};
    setrlimit(RLIMIT_CPU, &limit);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> argv{const_cast<char*>(kTolvane)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kTolvane, argv.data());
    _exit(127);
  }
  ProgramRun run;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    run.error = "not run";
  } else if (WIFSIGNALED(status)) {
    run.error = "signal " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    run.error = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return run;
}

// The work per member does not grow with the members before it: 100,000 of
// them in one object, or in one array, take well under the bound of
// processor time (a search of the earlier names per member takes tens of
// seconds), which is the behaviour under test.
TEST(TolvaneConverterTest, ManyMembersConvertInLinearTime) {
  constexpr int kMembers = 100000;
  for (const bool array : {false, true}) {
    SCOPED_TRACE(array ? "array" : "object");
    TempDir dir;
    std::string set = array ? "l [\n" : "";
    for (int i = 0; i < kMembers; ++i)
      set += (array ? "" : "member_" + std::to_string(i) + " ") + std::to_string(i) + "\n";
    if (array) set += "]\n";
    WriteFile(dir.Sub("in.set"), set);
    const ProgramRun run = TolvaneWithCpuLimit({"-i", dir.Sub("in.set"), "-o", dir.Sub("out.json")}, 10);
    ASSERT_EQ(run.error, "");
    const auto doc = nlohmann::json::parse(ReadFile(dir.Sub("out.json")));
    const nlohmann::json& members = array ? doc.at("l") : doc;
    ASSERT_EQ(members.size(), static_cast<size_t>(kMembers));
    EXPECT_EQ(array ? members.at(kMembers - 1) : members.at("member_99999"), kMembers - 1);
  }
}

// The output is replaced whole or not at all: a write that fails part-way
// (here: the file size limit) keeps the previous copy and leaves no stray file;
// a good write keeps the previous copy's mode.
TEST(TolvaneConverterTest, FailedWriteKeepsThePreviousCopy) {
  TempDir dir;
  const std::string in = dir.Sub("in.set");
  const std::string out = dir.Sub("out.json");
  std::string set;
  for (int i = 0; i < 2000; ++i) set += "member_" + std::to_string(i) + " " + std::to_string(i) + "\n";
  WriteFile(in, set);
  WriteFile(out, "previous good copy\n");
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes beyond the limit fail with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(TPUTILS_TOLVA::tolvane(in.c_str(), out.c_str()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(out), "previous good copy\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.set", "out.json"}));

  ASSERT_TRUE(TPUTILS_TOLVA::tolvane(in.c_str(), out.c_str()));
  EXPECT_EQ(ReadFile(out).rfind("{\"member_0\":0,", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(TolvaneConverterTest, InputOrOutputUnusable) {
  TempDir dir;
  WriteFile(dir.Sub("in.set"), "a 1\n");
  EXPECT_FALSE(TPUTILS_TOLVA::tolvane(dir.Sub("none.set").c_str(), dir.Sub("o.json").c_str()));
  EXPECT_FALSE(TPUTILS_TOLVA::tolvane(dir.path().c_str(), dir.Sub("o.json").c_str()));
  EXPECT_FALSE(TPUTILS_TOLVA::tolvane(dir.Sub("in.set").c_str(), dir.path().c_str()));
  EXPECT_FALSE(TPUTILS_TOLVA::tolvane(nullptr, dir.Sub("o.json").c_str()));
}

// The tool writes regular files only. An output of another kind is refused
// with the failure line and left as it was, by the tool itself: the
// converter library is not called (its trace shows every call), since the
// gateway's own library may overwrite whatever it is given. A symlinked
// output stays a symlink, and the file it points to is replaced beside that
// file, keeping its mode and owner.
TEST(TolvaneTest, WritesOnlyRegularFilesAndFollowsSymlinks) {
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> make;  // the output "out" and what it points to
    bool ok;
    std::string written;  // the file that holds the JSON when ok
  };
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {"fifo", [](const TempDir& d) { ASSERT_EQ(mkfifo(d.Sub("out").c_str(), 0600), 0); }, false, ""},
      {"folder", [](const TempDir& d) { fs::create_directory(d.Sub("out")); }, false, ""},
      {"symlink to a fifo",
       [](const TempDir& d) {
         ASSERT_EQ(mkfifo(d.Sub("fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", d.Sub("out"));
       },
       false, ""},
      {"symlink loop", [](const TempDir& d) { fs::create_symlink("out", d.Sub("out")); }, false, ""},
      {"symlink chain to a file in another folder",
       [](const TempDir& d) {
         WriteFile(d.Sub("real/target.json"), "old");
         ASSERT_EQ(chmod(d.Sub("real/target.json").c_str(), 0640), 0);
         fs::create_symlink(d.Sub("real/target.json"), d.Sub("link"));
         fs::create_symlink("link", d.Sub("out"));
       },
       true, "real/target.json"},
      {"dangling symlink", [](const TempDir& d) { fs::create_symlink("made.json", d.Sub("out")); }, true, "made.json"},
      {"regular file", [](const TempDir& d) { WriteFile(d.Sub("out"), "old"); }, true, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScopedEnv gwdir("GWDIR", dir.path().string());
    fs::create_directories(dir.path() / "log");
    WriteFile(dir.Sub("in.set"), "a 1\n");
    c.make(dir);
    struct stat before {};
    lstat(dir.Sub("out").c_str(), &before);
    const ProgramRun run = Tolvane({"-d", "-i", dir.Sub("in.set"), "-o", dir.Sub("out")});
    struct stat after {};
    ASSERT_EQ(lstat(dir.Sub("out").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    const bool called = ReadFile(dir.Sub("log/tolvane.elg")).find("[TPUTILS] convert") != std::string::npos;
    EXPECT_EQ(called, c.ok);
    if (!c.ok) {
      EXPECT_EQ(run.error, "exit status 1");
      EXPECT_EQ(run.out, "convert of file " + dir.Sub("in.set") + " failed \n");
      continue;
    }
    EXPECT_EQ(run.error, "") << run.out;
    EXPECT_EQ(ReadFile(dir.Sub(c.written)), "{\"a\":1}\n");
    if (c.written == "real/target.json") {
      struct stat st {};
      ASSERT_EQ(stat(dir.Sub(c.written).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // Nothing is left beside the file written.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }

  if (!root) GTEST_SKIP() << "device nodes and owners need root";
  TempDir dir;
  ScopedEnv gwdir("GWDIR", dir.path().string());
  fs::create_directories(dir.path() / "log");
  WriteFile(dir.Sub("in.set"), "a 1\n");
  // A device node (the null device's numbers) stays one, and the library is
  // not called for it.
  ASSERT_EQ(mknod(dir.Sub("dev").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const ProgramRun dev = Tolvane({"-d", "-i", dir.Sub("in.set"), "-o", dir.Sub("dev")});
  EXPECT_EQ(dev.error, "exit status 1");
  EXPECT_EQ(dev.out, "convert of file " + dir.Sub("in.set") + " failed \n");
  EXPECT_EQ(ReadFile(dir.Sub("log/tolvane.elg")).find("[TPUTILS] convert"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat(dir.Sub("dev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // An output owned by another user keeps its owner.
  WriteFile(dir.Sub("owned.json"), "old");
  ASSERT_EQ(chown(dir.Sub("owned.json").c_str(), 4242, 4343), 0);
  const ProgramRun owned = Tolvane({"-i", dir.Sub("in.set"), "-o", dir.Sub("owned.json")});
  EXPECT_EQ(owned.error, "");
  ASSERT_EQ(stat(dir.Sub("owned.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(ReadFile(dir.Sub("owned.json")), "{\"a\":1}\n");
}

}  // namespace
