#include "utils/file_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/file.h"
#include "utils/no_blocking.h"

namespace {

using testing_support::SetMTime;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int64_t kPast = 1'600'000'000;  // 2020: long before any read here

// A cache whose parser counts its runs and answers the text, or fails on
// the text "bad".
struct Counted {
  std::atomic<int> parses{0};
  std::atomic<int> reads{0};
  utils::WallTime wall{kPast + 1000, 0};
  utils::ParsedFileCache<std::string> cache{[this](const std::string& path) {
                                              ++reads;
                                              return utils::ReadJsonFile(path);
                                            },
                                            [this](const std::string& text) -> utils::Result<std::string> {
                                              ++parses;
                                              if (text == "bad") return {"", utils::Error("cannot parse")};
                                              return {text, {}};
                                            },
                                            [this] { return wall; }};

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
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.Sub("db.json");
    WriteFile(path, "one");
    SetMTime(path, kPast, 500);
    Counted c;
    EXPECT_EQ(c.Value(path), "one");
    tc.change(path, dir.path().string());
    EXPECT_EQ(c.Value(path), tc.want);
    EXPECT_EQ(c.Value(path), tc.want);
    EXPECT_EQ(c.parses, 2);
  }
}

// A file rewritten within the same tick of the file system's clock keeps its
// whole stamp; a copy read in that tick is not trusted for later requests.
// A time of whole seconds may come from a file system that keeps only
// seconds, where the tick is the whole second.
TEST(ParsedFileCacheTest, CopyReadInTheTickOfTheChangeIsReadAgain) {
  struct Case {
    const char* name;
    long mtime_nsec;
    utils::WallTime read_in_tick;
    utils::WallTime read_after_tick;
  } cases[] = {
      {"nanosecond times", 700, {kPast, 700}, {kPast, 701}},
      {"whole seconds, read later in that second", 0, {kPast, 500'000'000}, {kPast + 1, 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.Sub("db.json");
    WriteFile(path, "one");
    SetMTime(path, kPast, tc.mtime_nsec);
    Counted c;
    c.wall = tc.read_in_tick;
    EXPECT_EQ(c.Value(path), "one");

    // Same inode, size and time: only the content differs.
    WriteFile(path, "two");
    SetMTime(path, kPast, tc.mtime_nsec);
    EXPECT_EQ(c.Value(path), "two");

    // Once a read starts after the change's tick, the copy is kept.
    c.wall = tc.read_after_tick;
    EXPECT_EQ(c.Value(path), "two");
    const int parses = c.parses;
    EXPECT_EQ(c.Value(path), "two");
    EXPECT_EQ(c.Value(path), "two");
    EXPECT_EQ(c.parses, parses);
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
  std::atomic<int> started{0};
  std::atomic<int> parses{0};
  utils::ParsedFileCache<std::string> cache(
      utils::ReadJsonFile,
      [&](const std::string& text) -> utils::Result<std::string> {
        ++parses;
        // Hold the parse until every request has begun, so they overlap it.
        EXPECT_TRUE(testing_support::WaitFor([&] { return started.load() == kThreads; }));
        return {text, {}};
      },
      [] {
        return utils::WallTime{kPast + 1000, 0};
      });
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
  EXPECT_EQ(utils::StampOf(dir.Sub("none")).error.message(), "stat " + dir.Sub("none") + ": no such file or directory");
}

}  // namespace
