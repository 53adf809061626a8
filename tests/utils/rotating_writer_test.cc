/*
 * Tests utils::RotatingFileWriter against a fake wall clock passed in through
 * RotatingFileOptions::clock, each run in a fresh temporary directory with the umask forced to 022
 * so file modes are predictable. The writer opens lazily on its first Write, appends whole
 * records, and when a record would push the file past max_size renames it to a backup named
 * svc-<local time to the millisecond>.log before starting a new file. Backups are pruned by count
 * and by the time in their name, possibly on a cleanup thread, so tests call WaitForCleanup before
 * listing the directory.
 */
#include "utils/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A local wall-clock time, so that the expected names hold in any zone.
system_clock::time_point LocalTime(int year, int mon, int day, int hour, int min, int sec, int ms) {
  // Adding the milliseconds after the local conversion keeps the fraction exact, so backup names
  // end in ".123".
  return testing_support::LocalWallTime(year, mon, day, hour, min, sec) + std::chrono::milliseconds(ms);
}

// Stands at 2024-05-01 13:04:05.123 local time until moved; optionally moves
// itself on by a millisecond per reading, so every rotation gets its own name.
class FakeClock {
 public:
  explicit FakeClock(bool tick = false) : tick_(tick) {}
  // The lambda captures this, so the FakeClock must outlive every writer given it. With tick set,
  // each reading post-increments the offset, so successive readings are kStart, kStart+1ms,
  // kStart+2ms.
  utils::WallClock Fn() {
    return [this] { return kStart + std::chrono::milliseconds(tick_ ? offset_ms_++ : offset_ms_.load()); };
  }
  // The offset is atomic because writer threads read it while the test moves it.
  void Advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

  static inline const system_clock::time_point kStart = LocalTime(2024, 5, 1, 13, 4, 5, 123);

 private:
  const bool tick_;
  std::atomic<int64_t> offset_ms_{0};
};

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so results compare directly with octal literals.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted, so comparisons do not depend on directory iteration order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  // With umask 022 a new file comes out 0644; the previous mask is restored so other tests are
  // unaffected.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Every writer built here reads the fixture's clock_, which stays at kStart unless a test
  // advances it.
  utils::RotatingFileOptions Options(uint64_t max_size, int max_backups = 3) {
    utils::RotatingFileOptions o;
    o.max_size = max_size;
    o.max_backups = max_backups;
    o.clock = clock_.Fn();
    return o;
  }

  testing_support::TempDir tmp_;
  FakeClock clock_;
  mode_t old_umask_ = 0;
};

// Constructing the writer must not touch the disk; only the first Write creates the missing parent
// directories and the file.
TEST_F(RotatingWriterTest, OpensLazilyCreatingTheDirectoryAndTheFile) {
  const fs::path path = tmp_.path() / "log" / "sub" / "svc.log";
  utils::RotatingFileWriter writer(path.string(), Options(100));
  EXPECT_FALSE(fs::exists(tmp_.path() / "log"));

  writer.Write("level=info msg=x\n");
  EXPECT_EQ(ReadFile(path), "level=info msg=x\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(tmp_.path() / "log"), 0744u);
  EXPECT_EQ(ModeOf(tmp_.path() / "log" / "sub"), 0744u);
}

// With a limit of 10: "12345\n" plus "678\n" is exactly 10 bytes and stays; "x\n" would make 12,
// so the 10 bytes move to the backup. A single 11-byte record can never fit and is dropped without
// rotating.
TEST_F(RotatingWriterTest, RotatesWhenAWriteWouldPassTheLimit) {
  struct Case {
    const char* name;
    std::string existing;
    std::vector<std::string> writes;
    std::string want_current;
    std::optional<std::string> want_backup;
  } cases[] = {
      {"fills to the limit", "", {"12345\n", "678\n"}, "12345\n678\n", std::nullopt},
      {"one byte over", "", {"12345\n", "678\n", "x\n"}, "x\n", "12345\n678\n"},
      {"appends to an old file", "old\n", {"new\n"}, "old\nnew\n", std::nullopt},
      {"old file already full", "123456789\n", {"a\n"}, "a\n", "123456789\n"},
      {"record exactly the limit", "", {"123456789\n"}, "123456789\n", std::nullopt},
      {"too long record dropped", "12\n", {"0123456789\n", "ok\n"}, "12\nok\n", std::nullopt},
  };
  // The clock never moves in this test, so any rotation gets the name formed from kStart.
  const std::string backup = "svc-2024-05-01T13-04-05.123.log";
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const fs::path path = dir.path() / "svc.log";
    if (!c.existing.empty()) WriteFile(path, c.existing);
    {
      // The writer lives in its own scope so its file is closed before the contents are read.
      utils::RotatingFileWriter writer(path.string(), Options(10));
      for (const std::string& w : c.writes) writer.Write(w);
    }
    EXPECT_EQ(ReadFile(path), c.want_current) << c.name;
    if (c.want_backup) {
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{backup, "svc.log"})) << c.name;
      EXPECT_EQ(ReadFile(dir.path() / backup), *c.want_backup) << c.name;
    } else {
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"svc.log"}) << c.name;
    }
  }
}

TEST_F(RotatingWriterTest, RecreatedFileKeepsTheModeOfTheOneItReplaced) {
  // 0666 would be cut to 0644 by the umask if the file were simply recreated, so it shows the old
  // mode is applied explicitly.
  for (const mode_t mode : {0600, 0640, 0666}) {
    testing_support::TempDir dir;
    const fs::path path = dir.path() / "svc.log";
    WriteFile(path, "");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // "abc\n" fills the 4-byte limit, so "def\n" forces a rotation and a newly created file.
    utils::RotatingFileWriter writer(path.string(), Options(4));
    writer.Write("abc\n");
    writer.Write("def\n");
    ASSERT_EQ(ReadFile(path), "def\n") << std::oct << mode;
    EXPECT_EQ(ModeOf(path), mode) << std::oct << mode;
  }
}

// Without its cleanup thread (one that cannot be started) the writer
// removes old copies itself and keeps writing.
TEST_F(RotatingWriterTest, KeepsOnlyTheNewestBackupsWithOrWithoutItsThread) {
  for (const size_t stack : {utils::kSmallStackBytes, testing_support::kImpossibleStackBytes}) {
    SCOPED_TRACE(stack);
    testing_support::TempDir dir;
    FakeClock clock;
    // Names differing from the writer's pattern in prefix, extension or timestamp must survive
    // pruning.
    const std::vector<std::string> foreign = {"other-2024-05-01T13-04-05.123.log", "svc-2024-05-01T13-04-05.123.txt",
                                              "svc-notes.log"};
    for (const std::string& f : foreign) WriteFile(dir.path() / f, "keep\n");
    const fs::path path = dir.path() / "svc.log";
    utils::RotatingFileOptions options = Options(4);
    options.clock = clock.Fn();
    options.cleanup_stack_bytes = stack;
    utils::RotatingFileWriter writer(path.string(), options);
    // Writes land at seconds 05 to 10; each write after the first rotates, making backups 06
    // through 10, of which the three newest (08, 09, 10) remain.
    for (int i = 0; i < 6; ++i) {
      writer.Write("aaa\n");
      clock.Advance(std::chrono::seconds(1));
    }
    writer.WaitForCleanup();

    std::vector<std::string> want = foreign;
    for (const char* s : {"08", "09", "10"}) want.push_back(std::string("svc-2024-05-01T13-04-") + s + ".123.log");
    want.push_back("svc.log");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir.path()), want);
    EXPECT_EQ(ReadFile(path), "aaa\n");
  }
}

// max_backups is 0 here, yet both the young backup and the new one survive, so only age removes
// files; the expectations put the default cutoff between 27 and 29 days.
TEST_F(RotatingWriterTest, RemovesBackupsOlderThanMaxAgeByTheTimeInTheirName) {
  const std::string aged = "svc-2024-04-02T13-04-05.123.log";   // 29 days before the clock
  const std::string young = "svc-2024-04-04T13-04-05.123.log";  // 27 days
  WriteFile(tmp_.path() / aged, "a\n");
  WriteFile(tmp_.path() / young, "y\n");
  const fs::path path = tmp_.path() / "svc.log";
  utils::RotatingFileWriter writer(path.string(), Options(4, 0));

  writer.Write("abc\n");  // the first open clears what an earlier run left
  writer.WaitForCleanup();
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{young, "svc.log"}));

  // After 48 hours the clock reads 2024-05-03, making the young backup 29 days old, and the write
  // rotates "abc\n" into a backup named for that moment.
  clock_.Advance(std::chrono::hours(48));
  writer.Write("def\n");
  writer.WaitForCleanup();
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"svc-2024-05-03T13-04-05.123.log", "svc.log"}));
}

TEST_F(RotatingWriterTest, FailedWriteIsLostAndTheNextWriteOpensAgain) {
  const fs::path blocker = tmp_.path() / "log";
  // A plain file in the directory's place makes creating the parent directory fail.
  WriteFile(blocker, "");  // a file where the directory should be
  const fs::path path = blocker / "svc.log";
  utils::RotatingFileWriter writer(path.string(), Options(100));

  // The failed record is not held back; the following write retries the open from scratch.
  writer.Write("lost\n");
  ASSERT_TRUE(fs::remove(blocker));
  writer.Write("kept\n");
  EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST_F(RotatingWriterTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  constexpr uint64_t kMaxSize = 1000;
  // The ticking clock gives every rotation a distinct millisecond, so no backup name is reused.
  FakeClock ticking(true);
  utils::RotatingFileOptions o = Options(kMaxSize, 0);
  // Every line must be found later, so these settings must keep every backup.
  o.max_age = std::chrono::seconds(0);
  o.clock = ticking.Fn();
  std::set<std::string> want;
  {
    utils::RotatingFileWriter writer(tmp_.path().string() + "/svc.log", o);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          writer.Write("level=info thread=" + std::to_string(t) + " n=" + std::to_string(i) + " pad=xxxxxxxx\n");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      want.insert("level=info thread=" + std::to_string(t) + " n=" + std::to_string(i) + " pad=xxxxxxxx");
    }
  }

  const std::vector<std::string> names = Names(tmp_.path());
  // Each line is about 40 bytes, so 1000 lines over 1000-byte files force many rotations.
  EXPECT_GT(names.size(), 2u);  // the writers raced across rotations too
  std::multiset<std::string> got;
  for (const std::string& name : names) {
    const std::string text = ReadFile(tmp_.path() / name);
    EXPECT_LE(text.size(), kMaxSize) << name;
    ASSERT_TRUE(text.ends_with("\n")) << name;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // A count of exactly one means each line is a whole record, not pieces of two spliced
      // together.
      ASSERT_EQ(want.count(line), 1u) << name << ": " << line;
      got.insert(line);
    }
  }
  // Equal sizes with set equality show no record was lost or written twice.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

}  // namespace
