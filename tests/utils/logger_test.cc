/*
 * Tests the logger's record format, level filtering, caller naming and behaviour under failure.
 * Most cases build a Logger over a CaptureSink with a clock fixed at kNoon, so every expected line
 * can be spelled out as level, ts, an optional caller, then key=value pairs. LogCallerTest
 * installs such a logger as the process-wide base through SetBaseLogger and puts a default one
 * back after each test, so GetLogger and BaseLogger calls reach the capturing sink.
 */
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using std::chrono::system_clock;
using utils::LogLevel;
using utils::LogValue;

// A local wall-clock time, as the log shows it.
system_clock::time_point LocalTime(int year, int mon, int day, int hour, int min, int sec,
                                   std::chrono::microseconds frac = {}) {
  // The expected stamps repeat these fields literally, so the instant is built from local fields
  // rather than UTC.
  return testing_support::LocalWallTime(year, mon, day, hour, min, sec) + frac;
}

// One fixed instant for every record, so expected lines can embed FormatTimestamp(kNoon).
const system_clock::time_point kNoon = LocalTime(2024, 5, 1, 12, 0, 0);

// What a logger stamped at kNoon writes for one record.
std::vector<std::string> Written(LogLevel level, const std::string& caller, const std::vector<LogValue>& kv) {
  auto sink = std::make_shared<testing_support::CaptureSink>();
  // Debug is the lowest level, so a record at any level is written; an empty caller adds no caller
  // field, as the format cases show.
  utils::Logger logger(sink, LogLevel::kDebug, [] { return kNoon; });
  logger.WithCaller(caller).Log(level, kv);
  return sink->Lines();
}

TEST(LogTimestamp, DropsTrailingZerosOfTheMilliseconds) {
  using std::chrono::microseconds;
  struct Case {
    microseconds frac;
    const char* want;
  } cases[] = {
      {microseconds(120'000), "2024-05-01T13:04:05.12Z"},
      {microseconds(0), "2024-05-01T13:04:05Z"},
      {microseconds(100'000), "2024-05-01T13:04:05.1Z"},
      {microseconds(123'000), "2024-05-01T13:04:05.123Z"},
      {microseconds(5'000), "2024-05-01T13:04:05.005Z"},
      {microseconds(999'999), "2024-05-01T13:04:05.999Z"},  // truncated, not rounded
      {microseconds(400), "2024-05-01T13:04:05Z"},
  };
  for (const Case& c : cases) {
    // Only whole milliseconds are kept, and their trailing zeros are dropped: 120000us gives .120
    // and then .12, while 400us gives .000, and once every digit is gone the dot goes too.
    EXPECT_EQ(utils::FormatTimestamp(LocalTime(2024, 5, 1, 13, 4, 5, c.frac)), c.want)
        << "fraction " << c.frac.count() << "us";
  }
}

TEST(LogFormat, WritesValuesBareOrQuoted) {
  struct Case {
    std::vector<LogValue> kv;
    std::string want;  // the record after level and ts
  } cases[] = {
      {{"msg", "hello"}, "msg=hello"},
      {{"k", ""}, "k="},
      {{"k", "a b"}, R"(k="a b")"},
      {{"k", "a=b"}, R"(k="a=b")"},
      {{"k", "say \"hi\""}, R"(k="say \"hi\"")"},
      {{"k", "back\\slash"}, R"(k=back\slash)"},
      {{"k", "c:\\ x"}, R"(k="c:\\ x")"},
      {{"k", "l1\nl2\r\tend"}, R"(k="l1\nl2\r\tend")"},
      {{"k", "\x01\x1f\x7f"}, R"(k="\u0001\u001f\u007f")"},
      {{"k", "next\xc2\x85line"}, R"(k="next\u0085line")"},
      {{"k",
        "no\xc2\xa0"
        "break"},
       "k=\"no\xc2\xa0"
       "break\""},
      {{"k", "wide\xe3\x80\x80space"}, "k=\"wide\xe3\x80\x80space\""},
      {{"k",
        "bad\xff\xc0\xaf"
        "end"},
       R"(k="bad\ufffd\ufffd\ufffdend")"},
      {{"k", "日本"}, "k=日本"},
      {{"k", "null"}, R"(k="null")"},
      {{"k", nullptr}, "k=null"},
      {{"k", static_cast<const char*>(nullptr)}, "k=null"},
      {{"error", utils::Error("open /x: no such file")}, R"(error="open /x: no such file")"},
      {{"error", utils::Error()}, "error=null"},
      {{"n", -42, "u", UINT64_MAX}, "n=-42 u=18446744073709551615"},
      {{"d", 0.1, "e", 1.5e300, "f", 2.0}, "d=0.1 e=1.5e+300 f=2"},
      {{"t", true, "f", false}, "t=true f=false"},
      {{"v", LogValue::Unsupported()}, R"(v="unsupported value type")"},
      {{"a", 1, "b"}, "a=1 b=(MISSING)"},
  };
  for (const Case& c : cases) {
    // Each case is logged at info with no caller, so only the text after the timestamp varies.
    EXPECT_EQ(Written(LogLevel::kInfo, "", c.kv),
              std::vector<std::string>{"level=info ts=" + utils::FormatTimestamp(kNoon) + " " + c.want + "\n"});
  }
}

// A key that is empty, is not text, or would need quoting as a value drops the whole record, even
// when the pairs before it are valid.
TEST(LogFormat, DropsTheWholeRecordForABadKey) {
  struct Case {
    std::vector<LogValue> kv;
  } cases[] = {
      {{"processed in", "1s"}},
      {{"", 1}},
      {{"a=b", 1}},
      {{"a\"b", 1}},
      {{"a\tb", 1}},
      {{"a\nb", 1}},
      {{"a\x7f", 1}},
      {{"no\xc2\xa0"
        "break",
        1}},
      {{"wide\xe3\x80\x80space", 1}},
      {{"bad\xff", 1}},
      {{nullptr, 1}},
      {{7, 1}},
      {{"ok", 1, "processed in", 2}},
      {{"ok", 1, "bad key"}},
  };
  for (const Case& c : cases) {
    std::string keys;
    // The keys sit at the even indexes; they are gathered only to name the failing case in the
    // message.
    for (size_t i = 0; i < c.kv.size(); i += 2) keys += "[" + std::string(c.kv[i].text()) + "]";
    EXPECT_EQ(Written(LogLevel::kError, "", c.kv), std::vector<std::string>{}) << "keys " << keys;
  }
}

TEST(LogFormat, PutsTheCallerAfterTheTimestamp) {
  // The caller field comes between ts and the record's own pairs.
  EXPECT_EQ(Written(LogLevel::kWarn, "Load", {"msg", "x"}),
            std::vector<std::string>{"level=warn ts=" + utils::FormatTimestamp(kNoon) + " caller=Load msg=x\n"});
}

// Only the exact lowercase names below set a threshold, and warning differs from warn; every other
// option in the table, including warn and differently cased names, leaves only errors written.
TEST(LogLevels, OptionChoosesTheLowestLevelWritten) {
  struct Case {
    const char* option;
    std::vector<std::string> written;
  } cases[] = {
      {"debug", {"debug", "info", "warn", "error"}},
      {"info", {"info", "warn", "error"}},
      {"warning", {"warn", "error"}},
      {"warn", {"error"}},
      {"error", {"error"}},
      {"", {"error"}},
      {"DEBUG", {"error"}},
      {"Info", {"error"}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<testing_support::CaptureSink>();
    int clock_reads = 0;
    // The clock is read once for each record that gets formatted, so this count shows which
    // records were formatted at all.
    const utils::Logger log(sink, utils::ParseLogLevel(c.option), [&] {
      ++clock_reads;
      return kNoon;
    });
    log.Debug("k", "v");
    log.Info("k", "v");
    log.Warn("k", "v");
    log.Error("k", "v");
    std::vector<std::string> levels;
    // Every line begins with "level=", six characters, so the level runs from index 6 up to the
    // first space.
    for (const std::string& line : sink->Lines()) levels.push_back(line.substr(6, line.find(' ') - 6));
    EXPECT_EQ(levels, c.written) << "-log " << c.option;
    // Records below the level cost no formatting.
    EXPECT_EQ(clock_reads, static_cast<int>(c.written.size())) << "-log " << c.option;
  }
}

// A value passed as a callable is made only for a record that is written, and
// the record reads as if the value had been passed itself.
TEST(LogValues, CallableValueIsMadeOnlyForAWrittenRecord) {
  auto sink = std::make_shared<testing_support::CaptureSink>();
  const utils::Logger log(sink, LogLevel::kInfo, [] { return kNoon; });
  // A 3 MiB text, so that copying it whole would be costly; the callable passes on only its first
  // four characters.
  const std::string document(3 << 20, 'x');
  int made = 0;
  const auto shortened = [&] {
    ++made;
    return document.substr(0, 4) + " ...";
  };
  // Debug is below the Info threshold, so neither callable runs.
  log.Debug("MergeJson", shortened, "n", [&] { return ++made; });
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(sink->Lines().empty());

  log.Info(
      "MergeJson", shortened, "n", [] { return 7; }, "e", [] { return utils::Error("a b"); });
  // Only shortened counts here; the other callables return fixed values, one of them an Error, and
  // these are formatted as if they had been passed directly.
  EXPECT_EQ(made, 1);
  const std::string stamp = "level=info ts=" + utils::FormatTimestamp(kNoon);
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{stamp + " MergeJson=\"xxxx ...\" n=7 e=\"a b\"\n"});
}

// Error paths log while memory is short: a record that cannot be made or
// written then is lost, and the call returns; the next record is written.
TEST(LogValues, ARecordThatMemoryCannotHoldIsLostNotItsCaller) {
  // Write throws bad_alloc while failures is positive, then counts it down, standing in for a sink
  // that runs out of memory.
  struct FailingSink : testing_support::CaptureSink {
    int failures = 0;
    void Write(std::string_view line) override {
      if (failures > 0) {
        --failures;
        throw std::bad_alloc();
      }
      CaptureSink::Write(line);
    }
  };
  auto sink = std::make_shared<FailingSink>();
  const utils::Logger log(sink, LogLevel::kInfo, [] { return kNoon; });
  const auto no_memory = []() -> std::string { throw std::bad_alloc(); };
  sink->failures = 1;
  EXPECT_NO_THROW(log.Error("msg", "written by a sink out of memory"));
  EXPECT_NO_THROW(log.Error("msg", no_memory));
  // failures went back to 0 at the first call, so this record is written; together with the final
  // Info it makes the two captured lines.
  EXPECT_NO_THROW(log.Log(LogLevel::kError, {"msg", "written by a sink out of memory"}));
  sink->failures = 1;
  EXPECT_NO_THROW(log.Log(LogLevel::kError, {"msg", "written by a sink out of memory"}));
  log.Info("msg", "after");
  const std::string stamp = "level=info ts=" + utils::FormatTimestamp(kNoon);
  EXPECT_EQ(sink->Lines().size(), 2u);
  EXPECT_EQ(sink->Lines().back(), stamp + " msg=after\n");
}

// Texts are viewed, not copied, during a call; values that outlive the call
// (a list built from temporaries, copies, moves) keep their text.
TEST(LogValues, TextsSurviveTheWaysValuesAreHeld) {
  std::vector<LogValue> kv;
  // substr(6) of "first key" is a temporary "key" that dies at the end of the statement, so the
  // stored value has to hold its own text.
  kv.emplace_back(std::string("first key").substr(6));
  kv.emplace_back(std::string(40, 'v'));  // longer than any short-string buffer
  kv.emplace_back(std::string("k2"));
  kv.emplace_back(std::string("s"));
  std::vector<LogValue> copied = kv;
  std::vector<LogValue> moved = std::move(kv);
  moved.reserve(64);  // moves every element again
  const std::string want = "key=" + std::string(40, 'v') + " k2=s";
  for (const auto* list : {&copied, &moved}) {
    EXPECT_EQ(Written(LogLevel::kInfo, "", *list),
              std::vector<std::string>{"level=info ts=" + utils::FormatTimestamp(kNoon) + " " + want + "\n"});
  }
  const std::string named = "a b";
  const std::string_view view = named;
  // A named string and a view of it give the same quoted text.
  EXPECT_EQ(Written(LogLevel::kInfo, "", {"s", named, "v", view}),
            std::vector<std::string>{"level=info ts=" + utils::FormatTimestamp(kNoon) + " s=\"a b\" v=\"a b\"\n"});
}

class LogCallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetBaseLogger(utils::Logger(sink_, LogLevel::kDebug, [] { return kNoon; }));
  }
  // A default Logger is put back so that later tests do not write into this fixture's sink.
  void TearDown() override { utils::SetBaseLogger(utils::Logger()); }

  // Expects exactly one captured line; when there is none it returns an empty string, so the
  // comparisons fail instead of indexing out of range.
  std::string Only() {
    const auto lines = sink_->Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
  }

  std::shared_ptr<testing_support::CaptureSink> sink_ = std::make_shared<testing_support::CaptureSink>();
};

// GetLogger binds the function that called it, here ReloadHandler, as the caller of every record
// it writes.
utils::Logger ReloadHandler() { return utils::GetLogger(); }

void LogThrough(const utils::Logger& log) { log.Info("msg", "handed on"); }

struct Handlers {
  // The caller field gets the bare member name, without Handlers:: in front.
  void VexalGetModeHandler() const { utils::GetLogger().Info("msg", "member"); }
};

TEST_F(LogCallerTest, GetLoggerBindsTheBareNameOfItsCaller) {
  ReloadHandler().Info("msg", "x");
  EXPECT_EQ(Only(), "level=info ts=" + utils::FormatTimestamp(kNoon) + " caller=ReloadHandler msg=x\n");
}

TEST_F(LogCallerTest, MemberFunctionGetsItsNameWithoutTheType) {
  Handlers().VexalGetModeHandler();
  EXPECT_NE(Only().find(" caller=VexalGetModeHandler msg=member"), std::string::npos);
}

// LogThrough writes the record, yet the caller stays ReloadHandler, the function that called
// GetLogger.
TEST_F(LogCallerTest, LoggerHandedOnKeepsTheNameOfTheFunctionThatTookIt) {
  LogThrough(ReloadHandler());
  EXPECT_NE(Only().find(" caller=ReloadHandler msg="), std::string::npos);
}

// BaseLogger returns the installed logger itself, with no caller bound.
TEST_F(LogCallerTest, BaseLoggerRecordsHaveNoCaller) {
  utils::BaseLogger().Info("event", "Init Server...");
  EXPECT_EQ(Only(), "level=info ts=" + utils::FormatTimestamp(kNoon) + " event=\"Init Server...\"\n");
}

// Four threads keep taking and using loggers while the base is replaced 200 times; every captured
// line must be one whole debug record.
TEST_F(LogCallerTest, LoggersAreTakenWhileTheBaseIsReplaced) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) utils::GetLogger().Debug("k", 1);
    });
  }
  for (int i = 0; i < 200; ++i) utils::SetBaseLogger(utils::Logger(sink_, LogLevel::kDebug));
  stop = true;
  for (auto& t : threads) t.join();
  for (const std::string& line : sink_->Lines()) {
    ASSERT_TRUE(line.starts_with("level=debug ts=") && line.ends_with(" k=1\n")) << line;
  }
}

}  // namespace
