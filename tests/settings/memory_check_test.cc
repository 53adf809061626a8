/*
 * Tests the check of whether the file conversion daemons could outgrow memory.
 * getZmfcProcessMaxMemoryMb reads a per-daemon limit from profile JSON through a key map.
 * getConsumedZmfcMemory lists the daemons with pgrep and sums the resident bytes from their stat
 * files, getOsMemoryInfo parses meminfo, and isTexMemoryOverloaded combines all three. TexEnv
 * carries the runner, the proc root and the page size, so tests point the proc root at a temp dir.
 * The fixture resets configuration around each test and logs at debug level to a capture sink.
 */
#include "policy/settings/memory_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "tests/support/test_support.h"

namespace {

defs::PathMappingEntry Entry(const std::string& path) {
  defs::PathMappingEntry entry;
  entry.Path = path;
  return entry;
}

using testing_support::CaptureSink;
using testing_support::TempDir;
using testing_support::WriteFile;

// The page size given to the code through Env; Daemon uses it to turn MiB into the stat page
// count.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMiB = 1024 * 1024;

// Answers pgrep with a fixed output and records what it was asked.
class FakePgrep : public utils::CommandRunner {
 public:
  // Every argv is recorded; the output is returned even when fail adds an error.
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return {out, fail ? utils::Error("exit status 1") : utils::Error()};
  }
  std::string out;
  bool fail = false;
  std::vector<std::vector<std::string>> calls;
};

// A stat line whose 24th field is rss; the name has no spaces, as the daemons'.
std::string StatLine(const std::string& rss) {
  // Fields 4 to 23 hold their own numbers, so rss lands in field 24, followed by three more
  // fields.
  std::string line = "1234 (scrub_zm_file_convertd) S";
  for (int field = 4; field <= 23; ++field) line += " " + std::to_string(field);
  return line + " " + rss + " 25 26 27\n";
}

class MemoryCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ResetConfiguration();
    config::SetLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
  }
  void TearDown() override { testing_support::ResetConfiguration(); }

  settings::TexEnv Env(const TempDir* proc = nullptr) {
    // Defaults to the fixture's proc_ directory when no other proc root is given.
    return {&pgrep_, (proc ? *proc : proc_).path().string(), kPage};
  }
  void Daemon(const std::string& pid, uint64_t mib, const TempDir* proc = nullptr) {
    // 100 MiB becomes 100*1048576/4096 = 25600 pages, which the code multiplies back by kPage.
    WriteFile((proc ? *proc : proc_).path() / pid / "stat", StatLine(std::to_string(mib * kMiB / kPage)));
  }
  bool Logged(const std::string& text) const {
    for (const auto& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir proc_;
  FakePgrep pgrep_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// Maps the scrub key to "p/scrub", the nesting that ProfileWithLimit produces.
const policy::URLResolverMap kKeyMap = {{"scrub_configuration_veridane", Entry("p/scrub")}};

std::string ProfileWithLimit(const std::string& limit) {
  return R"({"p":{"scrub":{"scrub_configuration":{"scrub_config":{"max_zmfc_process_memory_MB":)" + limit + "}}}}}";
}

TEST_F(MemoryCheck, ComparesDaemonsAndAvailableMemoryWithTheAllowance) {
  struct Case {
    std::string limit;
    std::vector<uint64_t> daemonsMiB;
    uint64_t availableMiB;
    bool overloaded;
  };
  // Overloaded when daemon use plus available memory is below limit times daemon count: 2 x 300 =
  // 600 against 200 + 350 = 550. In the last case, 3 x 2147483647 = 6442450941 exceeds 3e9, but
  // wrapped to 32 bits it would be 2147483645, so the product must not wrap.
  const Case cases[] = {
      {"300", {100, 100}, 350, true},   // 550 < 600
      {"300", {100, 100}, 400, false},  // equal is not short
      {"300", {}, 0, false},            // no daemon, no allowance
      {"0", {100, 100}, 0, false},      // no limit
      {"-1", {100}, 0, false},          // a negative limit is no limit, not a huge one
      // 3 x (2^31-1) MiB wraps in 32 bits to less than the 3e9 MiB available.
      {"2147483647", {0, 0, 0}, 3000000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + c.limit + " available " + std::to_string(c.availableMiB));
    TempDir proc;
    std::string pids;
    for (size_t i = 0; i < c.daemonsMiB.size(); ++i) {
      Daemon(std::to_string(100 + i), c.daemonsMiB[i], &proc);
      pids += std::to_string(100 + i) + "\n";
    }
    pgrep_.out = pids;
    // With no pids the fake fails, as pgrep does when nothing matches.
    pgrep_.fail = pids.empty();
    WriteFile(proc.path() / "meminfo",
              "MemTotal:       8000000 kB\nMemAvailable: " + std::to_string(c.availableMiB * 1024) + " kB\n");
    EXPECT_EQ(settings::isTexMemoryOverloaded(ProfileWithLimit(c.limit), kKeyMap, Env(&proc)), c.overloaded);
  }
}

TEST_F(MemoryCheck, ReadsMeminfo) {
  struct Case {
    std::string name;
    std::string text;
    settings::memInfoType want;
    std::string warn;
  };
  const std::string longLine = "Padding: " + std::string(70000, '1') + "\n";
  // kB values become MiB one by one with truncation. The fallback sums MemFree, Buffers and Cached
  // as 100 + 1 + 1 = 102, and used is 1024 - 102 = 922. A MemAvailable of 0 also triggers the
  // fallback, and used stops at 0 when available exceeds total. The unit's case does not matter,
  // and lowercase "memtotal" is not read. A line without a colon stops parsing with no fallback.
  // The 70000-character line stops reading, but the fallback still runs.
  const Case cases[] = {
      {"plain", "MemTotal: 8192000 kB\nMemFree: 1 kB\nMemAvailable: 5242880 kB\n", {8000, 5120, 2880}, ""},
      {"fallback without MemAvailable",
       "MemTotal: 1048576 kB\nMemFree: 102400 kB\nBuffers: 2047 kB\nCached: 1025 kB\n",
       {1024, 102, 922},
       ""},
      {"fallback with MemAvailable 0",
       "MemAvailable: 0 kB\nMemFree: 102400 kB\nBuffers: 2047 kB\nCached: 1025 kB\n",
       {0, 102, 0},
       ""},
      {"unit in capitals", "MemTotal: 2048 KB\nMemAvailable: 1024 kB\n", {2, 1, 1}, ""},
      {"last parsable value wins",
       "MemTotal: 2048 kB\nMemTotal: x kB\nMemTotal: 4096\nmemtotal: 9999999\n",
       {4, 0, 4},
       ""},
      {"line without colon stops with no fallback",
       "MemTotal: 4096 kB\nMemFree: 2048 kB\nbroken\nMemAvailable: 1024 kB\n",
       {4, 0, 0},
       "panic occurred"},
      {"too long line is a read error",
       "MemTotal: 4096 kB\nMemFree: 2048 kB\n" + longLine + "MemAvailable: 1024 kB\n",
       {4, 2, 2},
       "error reading the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(proc_.path() / "meminfo", c.text);
    settings::memInfoType info;
    settings::getOsMemoryInfo(info, Env());
    EXPECT_EQ(info.total, c.want.total);
    EXPECT_EQ(info.available, c.want.available);
    EXPECT_EQ(info.used, c.want.used);
    if (!c.warn.empty()) {
      EXPECT_TRUE(Logged(c.warn)) << c.warn;
    }
  }
}

TEST_F(MemoryCheck, MissingMeminfoLeavesZeros) {
  settings::memInfoType info;
  settings::getOsMemoryInfo(info, Env());
  // Summing works here because every field must be zero for the sum to be zero.
  EXPECT_EQ(info.total + info.available + info.used, 0u);
  EXPECT_TRUE(Logged("couldn't open /proc/meminfo"));
}

TEST_F(MemoryCheck, ReadsResidentBytesFromStat) {
  struct Case {
    std::string stat;  // empty: no stat file
    uint64_t want;
    std::string warn;
  };
  // rss is in pages, so 25600 gives 25600 * kPage bytes. A negative or 20-digit rss is a parse
  // warning with 0. In the doubled-space case, substr(31) drops StatLine's 31-character prefix,
  // and the extra empty field shifts field 24 onto the "23".
  const Case cases[] = {
      {StatLine("25600"), 25600 * kPage, ""},
      {StatLine("0"), 0, ""},
      {"", 0, "couldn't read process' stat file"},
      {"1 (x) S 4 5\n", 0, "read too short file"},
      {StatLine("-5"), 0, "couldn't parse rss"},
      {StatLine("99999999999999999999"), 0, "couldn't parse rss"},
      // Field 24 at single spaces: a doubled space shifts it.
      {"1  (x) S" + StatLine("7").substr(31), 23 * kPage, ""},
  };
  // Each case gets its own pid so stat files from earlier cases cannot answer.
  int pid = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    const std::string name = std::to_string(pid++);
    if (!c.stat.empty()) WriteFile(proc_.path() / name / "stat", c.stat);
    EXPECT_EQ(settings::getProcessCurrentlyUsedBytes(name, Env()), c.want);
    if (!c.warn.empty()) {
      EXPECT_TRUE(Logged(c.warn)) << c.warn;
    }
  }
}

TEST_F(MemoryCheck, CountsEveryListedDaemonEvenWithoutMemory) {
  Daemon("11", 100);
  Daemon("12", 50);
  // Blank and whitespace-only lines are skipped. Pid 13 has no stat file, so it counts as a
  // daemon, adds 0 bytes and logs a warning.
  pgrep_.out = "\n11\n\n12\n  \n13\n ";  // 13 ended before its stat was read
  const auto [bytes, count] = settings::getConsumedZmfcMemory(Env());
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bytes, 150 * kMiB);
  ASSERT_EQ(pgrep_.calls.size(), 1u);
  EXPECT_EQ(pgrep_.calls[0],
            (std::vector<std::string>{"pgrep", "-f", "watermark_zm_file_convertd|scrub_zm_file_convertd"}));
  EXPECT_TRUE(Logged("couldn't read process' stat file"));
}

// Runs a script in place of pgrep through the service's real runner.
class ScriptPgrep : public utils::CommandRunner {
 public:
  // The argv passed in is ignored; Run forwards to RunWith with default options, so either entry
  // point runs the script through sh -c.
  explicit ScriptPgrep(std::string script) : script_(std::move(script)) {}
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    return RunWith(argv, utils::RunOptions{});
  }
  utils::Result<std::string> RunWith(const std::vector<std::string>&, const utils::RunOptions& options) override {
    return utils::SystemRunner().RunWith({"sh", "-c", script_}, options);
  }

 private:
  std::string script_;
};

TEST_F(MemoryCheck, OnlyStandardOutputListsDaemons) {
  Daemon("11", 100);
  Daemon("12", 50);
  // Only "11" goes to standard output; the stderr lines must not be read as pids.
  ScriptPgrep pgrep("echo 11; echo 12 >&2; echo 'pgrep: warning' >&2");
  const auto [bytes, count] = settings::getConsumedZmfcMemory({&pgrep, proc_.path().string(), kPage});
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, 100 * kMiB);
}

// On failure the output is discarded even though it lists "11", and the error text is logged.
TEST_F(MemoryCheck, PgrepFailureMeansNoDaemons) {
  pgrep_.out = "11\n";
  pgrep_.fail = true;
  const auto [bytes, count] = settings::getConsumedZmfcMemory(Env());
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(Logged("couldn't find file_convert's daemons"));
  EXPECT_TRUE(Logged("exit status 1"));
}

TEST_F(MemoryCheck, ReadsTheLimitFromTheProfile) {
  struct Case {
    std::string name;
    std::string profile;
    policy::URLResolverMap keyMap;
    int32_t want;
    std::string warn;  // empty: no warn record at all
  };
  // A fraction, a string, a value beyond int32 or a non-object all give 0 with an unmarshal
  // warning. A path ending at scrub_configuration itself gives 0 with no warning at all.
  const Case cases[] = {
      {"limit", ProfileWithLimit("300"), kKeyMap, 300, ""},
      {"no entry", ProfileWithLimit("300"), {}, 0, "couldn't find TeX's key path"},
      {"no value at the path", R"({"p":{}})", kKeyMap, 0, "couldn't get scrub_configuration from profileData"},
      {"fraction", ProfileWithLimit("1.5"), kKeyMap, 0, "Error Unmarshal 'scrub_configuration'"},
      {"string", ProfileWithLimit(R"("300")"), kKeyMap, 0, "Error Unmarshal 'scrub_configuration'"},
      {"beyond 32 bits", ProfileWithLimit("2147483648"), kKeyMap, 0, "Error Unmarshal 'scrub_configuration'"},
      {"not an object", R"({"p":{"scrub":[1]}})", kKeyMap, 0, "Error Unmarshal 'scrub_configuration'"},
      {"path at scrub_configuration itself",
       ProfileWithLimit("300"),
       {{"scrub_configuration_veridane", Entry("p/scrub/scrub_configuration")}},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared across cases, so only records added by this call are checked.
    const size_t before = sink_->Lines().size();
    EXPECT_EQ(settings::getZmfcProcessMaxMemoryMb(c.profile, c.keyMap), c.want);
    const auto lines = sink_->Lines();
    bool warned = false;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("level=warn") != std::string::npos) {
        warned = true;
        EXPECT_NE(lines[i].find(c.warn), std::string::npos) << lines[i];
      }
    }
    // A warn record must appear exactly when the case names one.
    EXPECT_EQ(warned, !c.warn.empty());
  }
}

}  // namespace
