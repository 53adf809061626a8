#include "utils/file_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/file.h"
#include "utils/no_blocking.h"

namespace {

using testing_support::SetMTime;
using testing_support::TempDir;
using testing_support::WaitPastChange;
using testing_support::WriteFile;

constexpr int64_t kPast = 1'600'000'000;  // 2020: long before any read here

// t moved by ms milliseconds.
utils::WallTime Shifted(utils::WallTime t, int64_t ms) {
  const int64_t ns = t.sec * 1'000'000'000 + t.nsec + ms * 1'000'000;
  return {ns / 1'000'000'000, ns % 1'000'000'000};
}

// The change time of the file at path.
utils::WallTime ChangeTime(const std::string& path) { return utils::StampOf(path).value.ChangeTime(); }

// A cache whose parser counts its runs and answers the text, or fails on
// the text "bad". Its wall clock is the real one unless a test sets one.
struct Counted {
  std::atomic<int> parses{0};
  std::atomic<int> reads{0};
  std::optional<utils::WallTime> wall;
  utils::ParsedFileCache<std::string> cache{[this](const std::string& path) {
                                              ++reads;
                                              return utils::ReadJsonFile(path);
                                            },
                                            [this](const std::string& text) -> utils::Result<std::string> {
                                              ++parses;
                                              if (text == "bad") return {"", utils::Error("cannot parse")};
                                              return {text, {}};
                                            },
                                            [this] { return wall ? *wall : utils::CoarseWallNow(); }};

  std::string Value(const std::string& path) {
    auto [parsed, err] = cache.Get(path);
    if (err) return "read error: " + err.message();
    if (parsed->error) return "parse error: " + parsed->error.message();
    return parsed->value;
  }
};

TEST(ParsedFileCacheTest, UnchangedFileIsParsedOnce) {
  TempDir dir;
  const std::string path = dir.Sub("db.json");
  WriteFile(path, "one");
  SetMTime(path, kPast);
  WaitPastChange(path);
  Counted c;
  auto [first, err1] = c.cache.Get(path);
  auto [second, err2] = c.cache.Get(path);
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->value, "one");
  EXPECT_EQ(c.Value(path), "one");
  EXPECT_EQ(c.parses, 1);
  EXPECT_EQ(c.reads, 1);

  // A parse error is kept like a value: the same file gives it again.
  WriteFile(path, "bad");
  SetMTime(path, kPast + 1);
  WaitPastChange(path);
  EXPECT_EQ(c.Value(path), "parse error: cannot parse");
  EXPECT_EQ(c.Value(path), "parse error: cannot parse");
  EXPECT_EQ(c.parses, 2);
}

// Each change below keeps all but one part of the stamp as it was; each one
// alone must be seen at the next request.
TEST(ParsedFileCacheTest, ChangeIsSeenAtTheNextRequest) {
  struct Case {
    const char* name;
    const char* want;
    void (*change)(const std::string& path, const std::string& dir);
  } cases[] = {
      {"other size, same time", "longer",
       [](const std::string& path, const std::string&) {
         WriteFile(path, "longer");
         SetMTime(path, kPast, 500);
       }},
      {"same size, time moved by one nanosecond", "two",
       [](const std::string& path, const std::string&) {
         WriteFile(path, "two");
         SetMTime(path, kPast, 501);
       }},
      {"replaced by another file of the same size and time", "two",
       [](const std::string& path, const std::string& dir) {
         const std::string other = dir + "/other.json";
         WriteFile(other, "two");
         SetMTime(other, kPast, 500);
         std::filesystem::rename(other, path);
       }},
      // Only the change time tells this one.
      {"same size, the old time put back", "two",
       [](const std::string& path, const std::string&) {
         WriteFile(path, "two");
         SetMTime(path, kPast, 500);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.Sub("db.json");
    WriteFile(path, "one");
    SetMTime(path, kPast, 500);
    WaitPastChange(path);
    Counted c;
    EXPECT_EQ(c.Value(path), "one");
    tc.change(path, dir.path().string());
    WaitPastChange(path);
    EXPECT_EQ(c.Value(path), tc.want);
    EXPECT_EQ(c.Value(path), tc.want);
    EXPECT_EQ(c.parses, 2);
  }
}

// A copy read in the clock tick of the file's last change is not trusted:
// a later change in that tick could keep the whole stamp. It is parsed again
// until a read begins after that tick. A change time ahead of the clock (the
// clock stepped back) leaves the copy current until the clock reaches it,
// and no longer.
TEST(ParsedFileCacheTest, CopyReadInTheTickOfTheChangeIsReadAgain) {
  struct Case {
    const char* name;
    int64_t clock_ms;  // the clock against the file's change time
    int parses;        // after three requests at that clock
  } cases[] = {
      {"in the tick of the change", 0, 3},
      {"a tick later", 5, 1},
      {"the clock an hour behind", -3600 * 1000, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.Sub("db.json");
    WriteFile(path, "one");
    const utils::WallTime change = ChangeTime(path);
    Counted c;
    c.wall = Shifted(change, tc.clock_ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Value(path), "one");
    EXPECT_EQ(c.parses, tc.parses);

    // Once the clock has passed the change, one more parse at most, then
    // the copy is kept.
    c.wall = Shifted(change, 1000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Value(path), "one");
    EXPECT_EQ(c.parses, tc.clock_ms > 0 ? tc.parses : tc.parses + 1);
  }
}

// A modification time ahead of the clock (set by a tool, or left by a clock
// that stepped back) says nothing of the change time: the copy is kept.
TEST(ParsedFileCacheTest, AFutureModificationTimeKeepsTheCopy) {
  TempDir dir;
  const std::string path = dir.Sub("db.json");
  WriteFile(path, "one");
  SetMTime(path, utils::CoarseWallNow().sec + 86400);
  WaitPastChange(path);
  Counted c;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(c.Value(path), "one");
  EXPECT_EQ(c.parses, 1);
}

// The rule itself, for stamps that a file system could give: equal stamps,
// taken after the tick of the change or while the clock has not reached it.
TEST(FileStampTest, StampStillCurrent) {
  utils::FileStamp fine{1, 2, 3, kPast, 7, kPast + 100, 500};
  utils::FileStamp whole = fine;
  whole.ctime_nsec = 0;
  utils::FileStamp other_ctime = fine;
  other_ctime.ctime_nsec = 501;
  struct Case {
    const char* name;
    utils::FileStamp recorded;
    utils::WallTime read_start;
    utils::FileStamp current;
    utils::WallTime now;
    bool still;
  } cases[] = {
      {"read after the tick", fine, {kPast + 100, 501}, fine, {kPast + 200, 0}, true},
      {"read in the tick, clock there", fine, {kPast + 100, 500}, fine, {kPast + 100, 500}, false},
      {"read in the tick, clock past it", fine, {kPast + 100, 400}, fine, {kPast + 101, 0}, false},
      {"change ahead of the clock, clock not there", fine, {kPast, 0}, fine, {kPast + 100, 499}, true},
      {"change ahead of the clock, clock there", fine, {kPast, 0}, fine, {kPast + 100, 500}, false},
      {"another change time", fine, {kPast + 200, 0}, other_ctime, {kPast + 300, 0}, false},
      {"whole seconds, read later in that second", whole, {kPast + 100, 900'000'000}, whole, {kPast + 200, 0}, false},
      {"whole seconds, read the next second", whole, {kPast + 101, 0}, whole, {kPast + 200, 0}, true},
      {"whole seconds, clock before that second", whole, {kPast, 0}, whole, {kPast + 99, 999'999'999}, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(utils::StampStillCurrent(tc.recorded, tc.read_start, tc.current, tc.now), tc.still) << tc.name;
  }
}

TEST(ParsedFileCacheTest, ReadErrorIsNotKept) {
  TempDir dir;
  const std::string path = dir.Sub("db.json");
  Counted c;
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.Value(path), "read error: open " + path + ": no such file or directory");
  testing::internal::GetCapturedStdout();
  WriteFile(path, "one");
  SetMTime(path, kPast);
  EXPECT_EQ(c.Value(path), "one");
  std::filesystem::remove(path);
  testing::internal::CaptureStdout();
  EXPECT_EQ(c.Value(path), "read error: open " + path + ": no such file or directory");
  testing::internal::GetCapturedStdout();

  // Another path is another file, even with the same content and time.
  const std::string other = dir.Sub("other.json");
  WriteFile(other, "six");
  SetMTime(other, kPast);
  EXPECT_EQ(c.Value(other), "six");
}

// Where blocking is not allowed (a server's I/O thread) a current copy is
// answered and anything that would read the file gives up before reading.
TEST(ParsedFileCacheTest, WhereBlockingIsNotAllowedOnlyACurrentCopyIsAnswered) {
  TempDir dir;
  const std::string path = dir.Sub("db.json");
  WriteFile(path, "one");
  SetMTime(path, kPast);
  WaitPastChange(path);
  Counted c;
  auto quick = [&c, &path]() -> std::string {
    const utils::NoBlocking no_blocking;
    try {
      return c.Value(path);
    } catch (const utils::WouldBlock&) {
      return "would block";
    }
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    bool may_block;
    std::string want;
    int reads;
  } steps[] = {
      {"nothing read yet", [] {}, false, "would block", 0},
      {"read where it may block", [] {}, true, "one", 1},
      {"current copy", [] {}, false, "one", 1},
      {"file changed",
       [&] {
         WriteFile(path, "two");
         SetMTime(path, kPast + 1);
       },
       false, "would block", 1},
      {"read again where it may block", [] {}, true, "two", 2},
      {"file gone", [&] { std::filesystem::remove(path); }, false, "would block", 2},
  };
  for (const Step& step : steps) {
    step.before();
    EXPECT_EQ(step.may_block ? c.Value(path) : quick(), step.want) << step.what;
    EXPECT_EQ(c.reads, step.reads) << step.what;
    EXPECT_TRUE(utils::MayBlock()) << step.what << ": the scope did not end";
  }
}

// Requests that arrive together while the file changed wait for the one parse
// instead of each parsing the same file.
TEST(ParsedFileCacheTest, ConcurrentRequestsShareOneParse) {
  constexpr int kThreads = 32;
  TempDir dir;
  const std::string path = dir.Sub("db.json");
  WriteFile(path, "one");
  SetMTime(path, kPast);
  WaitPastChange(path);
  std::atomic<int> started{0};
  std::atomic<int> parses{0};
  utils::ParsedFileCache<std::string> cache(
      [](const std::string& file) { return utils::ReadJsonFile(file); },
      [&](const std::string& text) -> utils::Result<std::string> {
        ++parses;
        // Hold the parse until every request has begun, so they overlap it.
        EXPECT_TRUE(testing_support::WaitFor([&] { return started.load() == kThreads; }));
        return {text, {}};
      },
      utils::CoarseWallNow);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++started;
      auto [parsed, err] = cache.Get(path);
      if (!err && parsed->value == "one") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads);
  EXPECT_EQ(parses, 1);
}

TEST(FileStampTest, StampOf) {
  TempDir dir;
  const std::string path = dir.Sub("f");
  WriteFile(path, "abc");
  SetMTime(path, kPast, 123456789);
  auto [stamp, err] = utils::StampOf(path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(stamp.size, 3);
  EXPECT_EQ(stamp.mtime_sec, kPast);
  EXPECT_EQ(stamp.mtime_nsec, 123456789);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(stamp.inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(stamp.ChangeTime(), (utils::WallTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec}));
  EXPECT_EQ(utils::StampOf(dir.Sub("none")).error.message(), "stat " + dir.Sub("none") + ": no such file or directory");
}

}  // namespace
