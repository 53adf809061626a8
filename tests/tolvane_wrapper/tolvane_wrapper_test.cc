#include "policy/tolvane_wrapper/tolvane_wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "tests/support/test_support.h"
#include "utils/limits.h"
#include "utils/thread.h"

namespace {

using testing_support::CaptureSink;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;
using tolvane_wrapper::WatchItem;

constexpr char kDir[] = "/rez/global_policy_files/";
constexpr int64_t kBase = 1700000000;  // a whole second to set modification times from

using testing_support::SetMTime;

// Stands in for the tolvane tool: writes {"text":"<set file content>"} to
// the output path, or fails like a tool that exits with status 1.
class FakeConverter : public utils::CommandRunner {
 public:
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(argv);
      if (out_of_memory_ > 0) {
        --out_of_memory_;
        throw std::bad_alloc();
      }
      if (fail_ || (argv.size() > 2 && argv[2] == fail_for_)) return {"", utils::Error("exit status 1")};
    }
    if (argv.size() != 5 || argv[1] != "-i" || argv[3] != "-o") return {"", utils::Error("exit status 2")};
    try {
      WriteFile(argv[4], R"({"text":")" + testing_support::ReadFile(argv[2]) + R"("})");
    } catch (const std::exception&) {
      return {"", utils::Error("exit status 1")};
    }
    return {};
  }

  void SetFail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }
  // The next n runs throw as an allocation that finds no memory.
  void SetOutOfMemory(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    out_of_memory_ = n;
  }
  // Fails only for this set file; "" for none.
  void SetFailFor(const std::string& input) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_for_ = input;
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The set files converted, in order.
  std::vector<std::string> Inputs() const {
    std::vector<std::string> out;
    for (const auto& argv : Calls()) out.push_back(argv.size() > 2 ? argv[2] : "");
    return out;
  }
  size_t Count() const { return Calls().size(); }

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  int out_of_memory_ = 0;
  std::string fail_for_;
  std::vector<std::vector<std::string>> calls_;
};

// A watcher whose events the test delivers. Like the real one, it cannot
// watch a file that does not exist.
class FakeWatcher : public tolvane_wrapper::Watcher {
 public:
  utils::Error Add(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return utils::Error("closed");
    if (!std::filesystem::exists(path)) return utils::ErrnoError("inotify_add_watch", path, ENOENT);
    adds_.push_back(path);
    return {};
  }
  WatchItem Next() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return {};
    WatchItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void Push(const std::string& path, uint32_t op) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({WatchItem::Kind::kEvent, {path, op}, {}});
    cv_.notify_all();
  }
  void PushError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({WatchItem::Kind::kError, {}, utils::Error(text)});
    cv_.notify_all();
  }
  std::vector<std::string> Adds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return adds_;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<WatchItem> items_;
  std::vector<std::string> adds_;
};

// {"text":"v<digits>"}: a copy the fake tool finished writing.
bool IsWholeVersion(const std::string& json) {
  const std::string head = R"({"text":"v)", tail = R"("})";
  if (json.size() <= head.size() + tail.size() || !json.starts_with(head) || !json.ends_with(tail)) return false;
  const std::string digits = json.substr(head.size(), json.size() - head.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

// A converter that writes {"text":"<set file content>"} like FakeConverter;
// while holding, each run waits until the test opens its set file's gate.
class GateConverter : public utils::CommandRunner {
 public:
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      started_.push_back(argv.at(2));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_ || gates_[argv.at(2)] > 0; });
      if (holding_) --gates_[argv.at(2)];
    }
    WriteFile(argv.at(4), R"({"text":")" + testing_support::ReadFile(argv.at(2)) + R"("})");
    return {};
  }
  void Hold(bool holding) {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = holding;
    cv_.notify_all();
  }
  void Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    ++gates_[path];
    cv_.notify_all();
  }
  std::vector<std::string> Started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  size_t StartedOf(const std::string& path) const {
    const auto all = Started();
    return static_cast<size_t>(std::count(all.begin(), all.end(), path));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  std::map<std::string, int> gates_;
  std::vector<std::string> started_;
};

class TolvaneWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ResetConfiguration();
    config::SetLogger(utils::Logger(sink_, utils::LogLevel::kDebug));
    std::filesystem::create_directories(gw_.Sub("rez"));
  }
  void TearDown() override {
    gate_.Hold(false);
    tracker_.reset();  // joins the threads before the logger goes
    testing_support::ResetConfiguration();
  }

  // What the trackers watch from now on (asked at each Init and Update).
  void Configure(bool traditional, const std::vector<std::string>& set_paths) {
    std::lock_guard<std::mutex> lock(mu_);
    watched_ = {traditional, set_paths};
  }

  // The options every tracker here has: the product tree gw_, the watched
  // sets of Configure and the test's log.
  tolvane_wrapper::Options BaseOptions() {
    tolvane_wrapper::Options options;
    options.paths = paths_;
    options.logger = utils::Logger(sink_, utils::LogLevel::kDebug);
    options.watched = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return watched_;
    };
    return options;
  }

  // A tracker over fake watchers and the product tree gw_, made now.
  tolvane_wrapper::Tracker& MakeTracker(bool real_watcher = false, utils::CommandRunner* runner = nullptr) {
    tolvane_wrapper::Options options = BaseOptions();
    options.runner = runner != nullptr ? runner : &converter_;
    options.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
    };
    options.now = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return now_ ? *now_ : utils::CoarseWallNow();
    };
    if (!real_watcher) {
      options.new_watcher = [this]() -> utils::Result<std::shared_ptr<tolvane_wrapper::Watcher>> {
        std::lock_guard<std::mutex> lock(mu_);
        ++creations_;
        if (creation_failures_ > 0) {
          --creation_failures_;
          return {nullptr, utils::Error("too many open files")};
        }
        watchers_.push_back(std::make_shared<FakeWatcher>());
        return {watchers_.back(), {}};
      };
    }
    tracker_ = std::make_unique<tolvane_wrapper::Tracker>(options);
    return *tracker_;
  }

  std::shared_ptr<FakeWatcher> Watcher(size_t i = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    return i < watchers_.size() ? watchers_[i] : nullptr;
  }

  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The clock the tracker reads before each stamp; the real one until set.
  void SetNow(utils::WallTime now) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now;
  }

  std::string Gw(const std::string& rel) const { return gw_.Sub(rel); }
  std::string LocalREZ() const { return Gw("state/local/REZ"); }
  std::string TmpREZ() const { return Gw("state/__tmp/REZ"); }
  std::string LocalSetJSON() const { return Gw("rez/traditional_files/local.set.json"); }

  TempDir gw_;
  utils::ProductPaths paths_{gw_.path().string(), gw_.path().string(), gw_.path().string()};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  FakeConverter converter_;
  GateConverter gate_;  // for the tests that hold conversions
  std::mutex mu_;
  tolvane_wrapper::WatchedSets watched_;
  int creations_ = 0;
  int creation_failures_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::optional<utils::WallTime> now_;
  std::vector<std::shared_ptr<FakeWatcher>> watchers_;
  std::unique_ptr<tolvane_wrapper::Tracker> tracker_;
};

TEST_F(TolvaneWrapper, ReadJSONConvertsFirstThenOnlyWhenTheFileChanged) {
  Configure(true, {});
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));  // no local.set yet: nothing converted
  ASSERT_EQ(converter_.Count(), 0u);

  const std::string set = LocalREZ() + "/local.set";
  WriteFile(set, "v1");
  SetMTime(set, kBase, 100);
  testing_support::WaitPastChange(set);
  auto [json, err] = t.ReadJSON("local.set", LocalREZ(), "");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(json, R"({"text":"v1"})");
  ASSERT_EQ(converter_.Calls().size(), 1u);
  EXPECT_EQ(converter_.Calls()[0], (std::vector<std::string>{Gw("bin/tolvane"), "-i", set, "-o", LocalSetJSON()}));

  struct Case {
    const char* what;
    const char* content;  // nullptr: leave the file as it is
    bool replace;         // write a new file beside and rename it in (a new inode)
    int64_t sec;
    long nsec;
    size_t conversions;  // in total, after this step
    const char* json;
  };
  const int64_t ahead = utils::CoarseWallNow().sec + 86400;
  const Case cases[] = {
      {"unchanged", nullptr, false, kBase, 100, 1, R"({"text":"v1"})"},
      {"touched within the same second", nullptr, false, kBase, 900000000, 2, R"({"text":"v1"})"},
      {"rewritten within the same second", "v2", false, kBase, 950000000, 3, R"({"text":"v2"})"},
      {"unchanged again", nullptr, false, kBase, 950000000, 3, R"({"text":"v2"})"},
      {"grown, time put back", "v22", false, kBase, 950000000, 4, R"({"text":"v22"})"},
      {"another file, same time and size", "v33", true, kBase, 950000000, 5, R"({"text":"v33"})"},
      {"an earlier second", "v3", false, kBase - 60, 0, 6, R"({"text":"v3"})"},
      {"unchanged at last", nullptr, false, kBase - 60, 0, 6, R"({"text":"v3"})"},
      // Only the change time tells this rewrite.
      {"same size, the old time put back", "v4", false, kBase - 60, 0, 7, R"({"text":"v4"})"},
      {"unchanged since", nullptr, false, kBase - 60, 0, 7, R"({"text":"v4"})"},
      // A time ahead of the clock does not make every read convert.
      {"a day ahead", "v5", false, ahead, 0, 8, R"({"text":"v5"})"},
      {"a day ahead, unchanged", nullptr, false, ahead, 0, 8, R"({"text":"v5"})"},
  };
  for (const auto& c : cases) {
    if (c.content) {
      const std::string write_to = c.replace ? set + ".next" : set;
      WriteFile(write_to, c.content);
      SetMTime(write_to, c.sec, c.nsec);
      if (c.replace) std::filesystem::rename(write_to, set);
    }
    // Setting a time is a change (of the change time) even when it is the
    // same time, so an unchanged step sets none.
    const utils::FileStamp now = utils::StampOf(set).value;
    if (now.mtime_sec != c.sec || now.mtime_nsec != c.nsec) SetMTime(set, c.sec, c.nsec);
    // Every change is made in a tick that is over when the file is read, as
    // for a file written a while before.
    testing_support::WaitPastChange(set);
    auto [got, read_err] = t.ReadJSON("local.set", LocalREZ(), "");
    EXPECT_FALSE(read_err) << c.what << ": " << read_err.message();
    EXPECT_EQ(got, c.json) << c.what;
    EXPECT_EQ(converter_.Count(), c.conversions) << c.what;
  }
  EXPECT_FALSE(LinesWith("same timestamp, abort conversion").empty());
  EXPECT_FALSE(LinesWith("modTime=" + std::to_string(kBase - 60)).empty());
}

// A stamp read in the clock tick of the file's last change cannot tell a
// later change in that tick, so it is not trusted: the next read converts
// once more, and a stamp read after the tick is trusted again. A change time
// ahead of the clock (the clock stepped back) is trusted until the clock
// reaches it: the file converts once more then, not at every read.
TEST_F(TolvaneWrapper, AStampTakenInTheTickOfTheChangeIsCheckedAgain) {
  Configure(true, {});
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));
  const std::string set = LocalREZ() + "/local.set";
  struct Case {
    const char* what;
    int64_t clock_ms;          // the clock against the file's change time
    size_t conversions_while;  // in four reads at that clock
  };
  const Case cases[] = {
      {"a later tick", 5, 1},
      {"the same tick", 0, 4},
      {"the clock an hour behind", -3600 * 1000, 1},
  };
  for (const auto& c : cases) {
    WriteFile(set, c.what);
    SetMTime(set, kBase, 500);
    const utils::WallTime change = utils::StampOf(set).value.ChangeTime();
    const auto shifted = [&](int64_t ms) {
      const int64_t ns = change.sec * 1'000'000'000 + change.nsec + ms * 1'000'000;
      return utils::WallTime{ns / 1'000'000'000, ns % 1'000'000'000};
    };
    SetNow(shifted(c.clock_ms));
    const size_t before = converter_.Count();
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(t.ReadJSON("local.set", LocalREZ(), "").error) << c.what;
    EXPECT_EQ(converter_.Count() - before, c.conversions_while) << c.what;
    // Once the clock has moved past the change, one more conversion at
    // most gives a stamp that is trusted.
    SetNow(shifted(5000));
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(t.ReadJSON("local.set", LocalREZ(), "").error) << c.what;
    EXPECT_EQ(converter_.Count() - before, c.conversions_while == 1 && c.clock_ms > 0 ? 1u : c.conversions_while + 1)
        << c.what;
  }
}

TEST_F(TolvaneWrapper, ARestartConvertsAnExistingCopyAgain) {
  Configure(true, {});
  const std::string set = LocalREZ() + "/local.set";
  WriteFile(set, "v1");
  SetMTime(set, kBase);
  ASSERT_FALSE(MakeTracker().Init(kDir));
  ASSERT_EQ(converter_.Inputs(), std::vector<std::string>{set});

  // A fresh process has no recorded time, though the copy and the file
  // are unchanged.
  ASSERT_FALSE(MakeTracker().Init(kDir));
  EXPECT_EQ(converter_.Inputs(), (std::vector<std::string>{set, set}));
}

TEST_F(TolvaneWrapper, ReadJSONOfAnUntrackedNameFailsWithoutConverting) {
  struct Case {
    bool traditional;
    std::vector<std::string> configured;
    std::string name;
    bool tracked;
  };
  const Case cases[] = {
      {true, {}, "never.set", false},
      {false, {}, "local.set", false},
      // A configured file of that name makes it tracked, with the global
      // policy's JSON copy.
      {false, {"cfg/local.set"}, "local.set", true},
  };
  for (const auto& c : cases) {
    Configure(c.traditional, c.configured);
    WriteFile(LocalREZ() + "/" + c.name, "x");
    SetMTime(LocalREZ() + "/" + c.name, kBase);
    auto& t = MakeTracker();
    ASSERT_FALSE(t.Init(kDir));
    const size_t before = converter_.Count();
    auto [json, err] = t.ReadJSON(c.name, LocalREZ(), "");
    if (c.tracked) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(converter_.Calls().back()[4], Gw("rez/global_policy_files/local.set.json"));
    } else {
      EXPECT_EQ(err.message(), "File " + c.name + " is not tracked");
      EXPECT_EQ(converter_.Count(), before) << c.name;
    }
  }
}

TEST_F(TolvaneWrapper, AFailedConversionIsReportedAndTriedAgain) {
  Configure(true, {});
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));
  const std::string set = LocalREZ() + "/local.set";
  WriteFile(set, "v1");
  SetMTime(set, kBase);

  converter_.SetFail(true);
  auto [json, err] = t.ReadJSON("local.set", LocalREZ(), "");
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_EQ(json, "");
  EXPECT_FALSE(std::filesystem::exists(LocalSetJSON()));

  // Nothing was recorded, so the unchanged file is converted on the next read.
  converter_.SetFail(false);
  auto [json2, err2] = t.ReadJSON("local.set", LocalREZ(), "");
  EXPECT_FALSE(err2) << err2.message();
  EXPECT_EQ(json2, R"({"text":"v1"})");
  EXPECT_EQ(converter_.Count(), 2u);

  // A changed file whose conversion fails: the older copy stays on disk but
  // is not answered, and the recorded stamp stays, so the next read tries
  // again.
  WriteFile(set, "v2");
  SetMTime(set, kBase + 1);
  converter_.SetFail(true);
  for (int i = 0; i < 2; ++i) {
    auto [stale, stale_err] = t.ReadJSON("local.set", LocalREZ(), "");
    EXPECT_EQ(stale_err.message(), "exit status 1");
    EXPECT_EQ(stale, "");
    EXPECT_EQ(testing_support::ReadFile(LocalSetJSON()), R"({"text":"v1"})");
  }
  EXPECT_EQ(converter_.Count(), 4u);
  converter_.SetFail(false);
  EXPECT_EQ(t.ReadJSON("local.set", LocalREZ(), "").value, R"({"text":"v2"})");
  EXPECT_EQ(converter_.Count(), 5u);

  // A set file gone while its copy exists: the old copy is not answered.
  std::filesystem::remove(set);
  auto [json3, err3] = t.ReadJSON("local.set", LocalREZ(), "");
  EXPECT_EQ(err3.message(), "stat " + set + ": no such file or directory");
  EXPECT_EQ(json3, "");
  EXPECT_EQ(converter_.Count(), 5u);
}

TEST_F(TolvaneWrapper, ConfiguredPathsAreWatchedAndConvertedWhereTheyPoint) {
  Configure(true, {"/abs/a.set", "$GWDIR/cfg/b.set", "rel/c.set"});
  for (const char* rel : {"state/local/REZ/local.set", "state/__tmp/REZ/local.set", "abs/a.set", "cfg/b.set",
                          "state/local/REZ/rel/c.set", "state/__tmp/REZ/rel/c.set"}) {
    WriteFile(Gw(rel), rel);
    // One time for all: what tells two copies of a name apart is the file.
    SetMTime(Gw(rel), kBase);
  }
  testing::internal::CaptureStdout();
  ASSERT_FALSE(MakeTracker().Init(kDir));
  // Each name once, on standard output and in a debug record, however many
  // paths it has.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "local.set\na.set\nb.set\nc.set\n");
  std::vector<std::string> named;
  for (const auto& line : LinesWith(" fileName=")) named.push_back(testing_support::WithoutTimestamp(line));
  EXPECT_EQ(named, (std::vector<std::string>{
                       "level=debug caller=addFile fileName=local.set", "level=debug caller=addFile fileName=a.set",
                       "level=debug caller=addFile fileName=b.set", "level=debug caller=addFile fileName=c.set"}));

  const std::vector<std::string> watched = {
      Gw("state/local/REZ/local.set"), Gw("state/__tmp/REZ/local.set"), Gw("abs/a.set"), Gw("cfg/b.set"),
      Gw("state/local/REZ/rel/c.set"), Gw("state/__tmp/REZ/rel/c.set")};
  EXPECT_EQ(Watcher()->Adds(), watched);
  // Each path converts into its name's copy; the second copy of a name has
  // an older recording from another file, so it converts too.
  std::vector<std::string> outputs;
  for (const auto& argv : converter_.Calls()) outputs.push_back(argv[4]);
  const std::string g = Gw("rez/global_policy_files/");
  EXPECT_EQ(converter_.Inputs(), watched);
  EXPECT_EQ(outputs, (std::vector<std::string>{LocalSetJSON(), LocalSetJSON(), g + "a.set.json", g + "b.set.json",
                                               g + "c.set.json", g + "c.set.json"}));
}

TEST_F(TolvaneWrapper, ReadJSONFindsTheSetFileByTheConfiguredPathRule) {
  struct Case {
    std::string configured;
    std::optional<std::string> gwdir_env;  // GWDIR as set at start-up
    std::string converted;                 // the set file converted
  };
  const std::string state = Gw("statedir");
  const Case cases[] = {
      {"$GWDIR/cfg/b.set", gw_.path().string(), Gw("cfg/b.set")},
      {"rel/c.set", gw_.path().string(), state + "/c.set"},
      {"/abs/a.set", gw_.path().string(), state + "/a.set"},
      // No fallback to the working directory for an unset GWDIR.
      {"$GWDIR/cfg/b.set", std::nullopt, "/cfg/b.set"},
  };
  for (const auto& c : cases) {
    Configure(false, {c.configured});
    for (const char* rel : {"cfg/b.set", "statedir/c.set", "statedir/a.set"}) WriteFile(Gw(rel), rel);
    paths_.gwdirAsSet = c.gwdir_env.value_or("");
    auto& t = MakeTracker();
    ASSERT_FALSE(t.Init(kDir));
    // Newer than anything converted at Init, so the read converts once.
    int64_t sec = kBase + 100 * static_cast<int64_t>(&c - cases);
    for (const char* rel : {"cfg/b.set", "statedir/c.set", "statedir/a.set"}) SetMTime(Gw(rel), ++sec);
    const std::string name = c.configured.substr(c.configured.rfind('/') + 1);
    const size_t before = converter_.Count();
    auto [json, err] = t.ReadJSON(name, state, c.configured);
    if (std::filesystem::exists(c.converted)) {
      ASSERT_FALSE(err) << c.configured << ": " << err.message();
      ASSERT_EQ(converter_.Count(), before + 1) << c.configured;
      EXPECT_EQ(converter_.Calls().back()[2], c.converted);
    } else {
      EXPECT_EQ(err.message(), "stat " + c.converted + ": no such file or directory") << c.configured;
      EXPECT_EQ(converter_.Count(), before);
    }
  }
}

TEST_F(TolvaneWrapper, InitGivesUpAfterTenFailedWatcherCreations) {
  Configure(true, {});
  creation_failures_ = 10;
  auto& t = MakeTracker();
  EXPECT_EQ(t.Init(kDir).message(), "too many open files");
  EXPECT_EQ(creations_, 10);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(10, std::chrono::seconds(3)));
  const auto retries = LinesWith("retry_cnt=");
  ASSERT_EQ(retries.size(), 10u);
  EXPECT_NE(retries.front().find("retry_cnt=10 "), std::string::npos);
  EXPECT_NE(retries.back().find("retry_cnt=1 "), std::string::npos);
  EXPECT_EQ(LinesWith("NewWatcher failed").size(), 1u);
  EXPECT_FALSE(t.WatcherRunning());
  EXPECT_EQ(t.ReadJSON("local.set", LocalREZ(), "").error.message(), "File local.set is not tracked");

  // The next Update tries again; two more failures, then a watcher.
  creation_failures_ = 2;
  EXPECT_FALSE(t.Update(kDir));
  EXPECT_EQ(creations_, 13);
  EXPECT_TRUE(t.WatcherRunning());
}

TEST_F(TolvaneWrapper, InitFailsWithoutAWatcherWhenTheSetFilesCannotBeAdded) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::vector<std::string> configured;
    std::string error;
    std::vector<std::string> tracked, untracked;
  };
  const Case cases[] = {
      {"JSON directory cannot be made",
       [&] {
         std::filesystem::remove_all(Gw("rez"));
         WriteFile(Gw("rez"), "not a directory");
       },
       {"a.set"},
       "mkdir " + Gw("rez/global_policy_files") + ": not a directory",
       {},
       {"a.set"}},
      {"empty base name stops the list",
       [&] {
         std::filesystem::remove(Gw("rez"));
         std::filesystem::create_directories(Gw("rez"));
       },
       {"x/a.set", "dir/", "y/b.set"},
       "empty fwset filename",
       {"a.set"},
       {"b.set"}},
  };
  for (const auto& c : cases) {
    c.prepare();
    Configure(false, c.configured);
    auto& t = MakeTracker();
    EXPECT_EQ(t.Init(kDir).message(), c.error) << c.what;
    EXPECT_FALSE(t.WatcherRunning()) << c.what;
    ASSERT_NE(Watcher(watchers_.size() - 1), nullptr);
    EXPECT_TRUE(Watcher(watchers_.size() - 1)->Closed()) << c.what;
    for (const auto& n : c.tracked) {
      EXPECT_NE(t.ReadJSON(n, LocalREZ(), "").error.message(), "File " + n + " is not tracked") << c.what;
    }
    for (const auto& n : c.untracked) {
      EXPECT_EQ(t.ReadJSON(n, LocalREZ(), "").error.message(), "File " + n + " is not tracked") << c.what;
    }
  }
  EXPECT_EQ(LinesWith("EnsureDir fail").size(), 1u);
}

TEST_F(TolvaneWrapper, UpdateStartsAWatcherOnceThenAddsNewlyConfiguredFiles) {
  Configure(false, {"a.set"});
  WriteFile(LocalREZ() + "/a.set", "a");
  SetMTime(LocalREZ() + "/a.set", kBase);
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Update(kDir));
  EXPECT_TRUE(t.WatcherRunning());
  EXPECT_EQ(creations_, 1);
  EXPECT_EQ(Watcher()->Adds(), std::vector<std::string>{LocalREZ() + "/a.set"});

  // A file that appeared and one newly configured, picked up by the next
  // Update on the same watcher.
  WriteFile(TmpREZ() + "/a.set", "a2");
  WriteFile(LocalREZ() + "/b.set", "b");
  SetMTime(TmpREZ() + "/a.set", kBase);
  SetMTime(LocalREZ() + "/b.set", kBase);
  Configure(false, {"a.set", "b.set"});
  ASSERT_FALSE(t.Update(kDir));
  EXPECT_EQ(creations_, 1);
  EXPECT_EQ(Watcher()->Adds(),
            (std::vector<std::string>{LocalREZ() + "/a.set", TmpREZ() + "/a.set", LocalREZ() + "/b.set"}));
  EXPECT_EQ(LinesWith("already being tracked").size(), 1u);
  auto [json, err] = t.ReadJSON("b.set", LocalREZ(), "b.set");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(json, R"({"text":"b"})");

  // A bad entry fails the Update but keeps the running watcher.
  Configure(false, {"a.set", "bad/"});
  EXPECT_EQ(t.Update(kDir).message(), "empty fwset filename");
  EXPECT_TRUE(t.WatcherRunning());
  EXPECT_FALSE(Watcher()->Closed());
}

TEST_F(TolvaneWrapper, WatcherEventsQueueConversions) {
  Configure(false, {"a.set", "b.set"});
  const std::string a = LocalREZ() + "/a.set";
  const std::string b = LocalREZ() + "/b.set";
  WriteFile(a, "a");
  WriteFile(b, "b");
  SetMTime(a, kBase);
  SetMTime(b, kBase);
  testing_support::WaitPastChange(a);
  testing_support::WaitPastChange(b);
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));
  ASSERT_EQ(converter_.Count(), 2u);
  auto w = Watcher();

  struct Case {
    uint32_t op;
    size_t modified, created, removed;  // log lines added
  };
  using namespace tolvane_wrapper;
  const Case cases[] = {
      {kWrite, 1, 0, 0},
      {kCreate | kWrite, 1, 1, 0},
      {kRename, 0, 0, 0},
      {kChmod, 0, 0, 0},
      {kWrite | kCreate | kRemove | kChmod, 1, 1, 1},
  };
  int64_t sec = kBase;
  for (const auto& c : cases) {
    const size_t m0 = LinesWith("msg=modified name=" + a).size();
    const size_t c0 = LinesWith("msg=created name=" + a).size();
    const size_t r0 = LinesWith("msg=removed name=" + a).size();
    const size_t marks0 = LinesWith("msg=modified name=" + b).size();
    SetMTime(a, ++sec);
    testing_support::WaitPastChange(a);
    const size_t conversions0 = converter_.Count();
    w->Push(a, c.op);
    w->Push(b, kWrite);  // events are handled in order: once b's is logged, a's is done
    ASSERT_TRUE(WaitFor([&] { return LinesWith("msg=modified name=" + b).size() > marks0; })) << c.op;
    EXPECT_EQ(LinesWith("msg=modified name=" + a).size() - m0, c.modified) << c.op;
    EXPECT_EQ(LinesWith("msg=created name=" + a).size() - c0, c.created) << c.op;
    EXPECT_EQ(LinesWith("msg=removed name=" + a).size() - r0, c.removed) << c.op;
    if (c.modified + c.created + c.removed > 0) {
      // However often it was queued, the new second converts a once.
      ASSERT_TRUE(WaitFor([&] { return converter_.Count() > conversions0; })) << c.op;
      EXPECT_EQ(converter_.Inputs().back(), a);
    }
  }
  // Remove adds the path to the watcher again.
  const auto adds = w->Adds();
  EXPECT_EQ(std::count(adds.begin(), adds.end(), a), 2);

  w->PushError("inotify event queue overflow");
  EXPECT_TRUE(WaitFor([&] { return !LinesWith("error=\"inotify event queue overflow\"").empty(); }));
  EXPECT_TRUE(t.WatcherRunning());

  // A path whose name is not tracked is refused by the worker.
  w->Push(Gw("other/x.set"), kWrite);
  EXPECT_TRUE(WaitFor([&] { return !LinesWith("ConvertorWorker=\"Invalid Fwset filename\"").empty(); }));
}

TEST_F(TolvaneWrapper, AFailedWatcherIsReplacedByTheNextUpdateWithEveryPathWatchedAgain) {
  Configure(true, {"a.set"});
  WriteFile(LocalREZ() + "/local.set", "l");
  WriteFile(LocalREZ() + "/a.set", "a");
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));
  const auto first_adds = Watcher()->Adds();
  ASSERT_EQ(first_adds.size(), 2u);

  Watcher()->Close();  // the stream ends under the thread
  ASSERT_TRUE(WaitFor([&] { return !t.WatcherRunning(); }));
  EXPECT_TRUE(WaitFor([&] { return !LinesWith("watcher terminated! trying to initalize again...").empty(); }));

  ASSERT_FALSE(t.Update(kDir));
  EXPECT_EQ(creations_, 2);
  EXPECT_TRUE(t.WatcherRunning());
  EXPECT_EQ(Watcher(1)->Adds(), first_adds);
}

// The watcher's records, every one of them, in a life that meets each
// failure: a path that cannot be watched and a conversion that fails cost no
// record of the watcher's own, and the watcher thread's end is its own record.
TEST_F(TolvaneWrapper, TheWatcherWritesOnlyItsOwnRecords) {
  Configure(true, {"a.set"});
  const std::string local = LocalREZ() + "/local.set";
  const std::string a = LocalREZ() + "/a.set";
  WriteFile(local, "l");
  WriteFile(a, "a");
  SetMTime(local, kBase);
  SetMTime(a, kBase);
  // a.set converts at Init; local.set fails there (no TmpREZ copies exist,
  // so their paths cannot be watched).
  converter_.SetFailFor(local);
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));
  ASSERT_TRUE(WaitFor([&] { return !LinesWith("converter worker started").empty(); }));

  // A removed file is queued; adding it again fails, and so does its conversion.
  std::filesystem::remove(a);
  Watcher()->Push(a, tolvane_wrapper::kRemove);
  ASSERT_TRUE(WaitFor([&] { return !LinesWith("ConvertorWorker=").empty(); }));
  Watcher()->Close();  // the stream ends under the thread
  ASSERT_TRUE(WaitFor([&] { return !t.WatcherRunning(); }));
  ASSERT_TRUE(WaitFor([&] { return !LinesWith("watcherHandler=").empty(); }));

  // The worker's record comes from its own thread, once the watcher has
  // queued the path: before or after the watcher's "removed". It is checked
  // on its own; the records of the other threads keep their order.
  const std::string worker_record =
      "level=error caller=convertorWorker ConvertorWorker=\"stat " + a + ": no such file or directory\"";
  std::vector<std::string> records;
  size_t worker_records = 0, worker_at = 0;
  for (const auto& line : sink_->Lines()) {
    std::string record = testing_support::WithoutTimestamp(line);
    if (record == worker_record) {
      ++worker_records;
      worker_at = records.size();
      continue;
    }
    records.push_back(std::move(record));
  }
  EXPECT_EQ(worker_records, 1u);
  // After the event that queued it.
  EXPECT_GE(worker_at, 11u);
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "level=info caller=Init msg=\"api start\"",
                "level=info caller=addFwSetsToWatcher isTraditionalEnabled=true",
                "level=debug caller=addFile fileName=local.set",
                "level=info caller=addFile file=" + local + " msg=\"added to watcher\"",
                "level=debug caller=ExecBashCmd msg=\"executing command: " + Gw("bin/tolvane") + " -i " + local +
                    " -o " + LocalSetJSON() + "\"",
                "level=debug caller=addFile fileName=a.set",
                "level=info caller=addFile file=" + a + " msg=\"added to watcher\"",
                "level=debug caller=ExecBashCmd msg=\"executing command: " + Gw("bin/tolvane") + " -i " + a + " -o " +
                    Gw("rez/global_policy_files/a.set.json") + "\"",
                "level=info caller=convert file=" + a + " msg=\"converted to JSON\" modTime=" + std::to_string(kBase),
                "level=debug caller=watcherHandler msg=\"converter worker started\"",
                "level=debug caller=watcherHandler event=\"" + a + ": REMOVE\"",
                "level=debug caller=watcherHandler msg=removed name=" + a,
                "level=error caller=watcherHandler watcherHandler=\"watcher terminated! trying to initalize again...\"",
            }));
}

TEST_F(TolvaneWrapper, ShutdownJoinsQuietlyAndAllowsARestart) {
  Configure(false, {"a.set"});
  WriteFile(LocalREZ() + "/a.set", "a");
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));
  t.Shutdown();
  EXPECT_FALSE(t.WatcherRunning());
  EXPECT_TRUE(Watcher()->Closed());
  EXPECT_TRUE(LinesWith("watcher terminated!").empty());
  ASSERT_FALSE(t.Update(kDir));
  EXPECT_TRUE(t.WatcherRunning());
  EXPECT_EQ(creations_, 2);
}

// With the real notification: a change to the file is converted without a read.
TEST_F(TolvaneWrapper, AChangeSeenByTheWatcherIsConverted) {
  Configure(false, {"a.set"});
  const std::string a = LocalREZ() + "/a.set";
  WriteFile(a, "v1");
  SetMTime(a, kBase);
  auto& t = MakeTracker(/*real_watcher=*/true);
  ASSERT_FALSE(t.Init(kDir));
  ASSERT_EQ(converter_.Count(), 1u);

  WriteFile(a, "v2");
  SetMTime(a, kBase + 10);
  const std::string json = Gw("rez/global_policy_files/a.set.json");
  ASSERT_TRUE(WaitFor([&] { return testing_support::ReadFile(json) == R"({"text":"v2"})"; }));

  // Deleted for good: the worker's conversion fails and the copy stays.
  std::filesystem::remove(a);
  EXPECT_TRUE(WaitFor([&] { return !LinesWith("ConvertorWorker=\"stat " + a).empty(); }));
  EXPECT_EQ(testing_support::ReadFile(json), R"({"text":"v2"})");
}

// With the real notification: a set file deleted and made again, also with
// its folder, is converted on its return and on its next change, with no
// Update in between.
TEST_F(TolvaneWrapper, ASetFileMadeAgainIsWatchedAgain) {
  Configure(false, {"a.set"});
  const std::string a = LocalREZ() + "/a.set";
  const std::string json = Gw("rez/global_policy_files/a.set.json");
  WriteFile(a, "v0");
  SetMTime(a, kBase);
  auto& t = MakeTracker(/*real_watcher=*/true);
  ASSERT_FALSE(t.Init(kDir));
  ASSERT_EQ(testing_support::ReadFile(json), R"({"text":"v0"})");

  struct Case {
    const char* what;
    std::function<void()> remove;
  };
  const Case cases[] = {
      {"file deleted", [&] { std::filesystem::remove(a); }},
      {"folder removed", [&] { std::filesystem::remove_all(LocalREZ()); }},
  };
  int v = 0;
  for (const auto& c : cases) {
    const size_t failures = LinesWith("ConvertorWorker=\"stat " + a).size();
    c.remove();
    // The removal's own conversion fails; the copy stays.
    ASSERT_TRUE(WaitFor([&] { return LinesWith("ConvertorWorker=\"stat " + a).size() > failures; })) << c.what;

    const std::string created = "v" + std::to_string(++v);
    WriteFile(a, created);
    SetMTime(a, kBase + v);
    ASSERT_TRUE(WaitFor([&] { return testing_support::ReadFile(json) == R"({"text":")" + created + R"("})"; }))
        << c.what;

    const std::string modified = "v" + std::to_string(++v);
    WriteFile(a, modified);  // rewritten in place: a write event
    SetMTime(a, kBase + v);
    ASSERT_TRUE(WaitFor([&] { return testing_support::ReadFile(json) == R"({"text":")" + modified + R"("})"; }))
        << c.what;
  }
  EXPECT_TRUE(LinesWith("msg=\"already being tracked\"").empty());
}

// A converter whose runs stay open until the test lets them end.
class HeldConverter : public utils::CommandRunner {
 public:
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    std::unique_lock<std::mutex> lock(mu_);
    started_.push_back(argv.at(2));
    releases_at_start_.push_back(releases_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0; });
    --released_;
    return {"", utils::Error("exit status 1")};
  }
  std::vector<std::string> Started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  // How many runs the test had let end when each run started.
  std::vector<int> ReleasesAtStart() const {
    std::lock_guard<std::mutex> lock(mu_);
    return releases_at_start_;
  }
  void Release(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    released_ += n;
    releases_ += n;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::vector<int> releases_at_start_;
  int released_ = 0;  // not yet used up
  int releases_ = 0;  // in total
};

// Five workers: five conversions run at once, and a sixth change waits
// until one of them ends.
TEST_F(TolvaneWrapper, FiveConversionsRunAtOnceAndASixthWaits) {
  std::vector<std::string> names, paths;
  for (int i = 1; i <= 6; ++i) names.push_back("f" + std::to_string(i) + ".set");
  Configure(false, names);
  HeldConverter held;
  tolvane_wrapper::Options options = BaseOptions();
  options.runner = &held;
  options.new_watcher = [this]() -> utils::Result<std::shared_ptr<tolvane_wrapper::Watcher>> {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.push_back(std::make_shared<FakeWatcher>());
    return {watchers_.back(), {}};
  };
  tracker_ = std::make_unique<tolvane_wrapper::Tracker>(options);
  ASSERT_FALSE(tracker_->Init(kDir));  // no set files yet: nothing converted
  for (const auto& n : names) {
    paths.push_back(LocalREZ() + "/" + n);
    WriteFile(paths.back(), n);
    SetMTime(paths.back(), kBase);
    Watcher()->Push(paths.back(), tolvane_wrapper::kCreate);
  }

  // The sixth event has been taken from the watcher and waits while five run.
  ASSERT_TRUE(
      WaitFor([&] { return held.Started().size() >= 5 && !LinesWith("msg=created name=" + paths[5]).empty(); }));
  EXPECT_EQ(held.Started().size(), 5u);

  // The sixth starts only after one of the five has ended.
  held.Release(1);
  ASSERT_TRUE(WaitFor([&] { return held.Started().size() == 6; }));
  EXPECT_EQ(held.Started().back(), paths[5]);
  EXPECT_EQ(held.ReleasesAtStart(), (std::vector<int>{0, 0, 0, 0, 0, 1}));
  held.Release(5);
  tracker_.reset();  // joins the workers while `held` lives
}

// Readers never see a copy the tool is still writing, while the watcher
// converts the same file.
TEST_F(TolvaneWrapper, ReadersAndTheWatcherShareAFileSafely) {
  Configure(false, {"a.set"});
  const std::string a = LocalREZ() + "/a.set";
  WriteFile(a, "v0");
  SetMTime(a, kBase);
  auto& t = MakeTracker(/*real_watcher=*/true);
  ASSERT_FALSE(t.Init(kDir));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto [json, err] = t.ReadJSON("a.set", LocalREZ(), "a.set");
        if (err || !IsWholeVersion(json)) ++bad;
      }
    });
  }
  constexpr int kVersions = 40;
  for (int v = 1; v <= kVersions; ++v) {
    // Written beside and renamed in, as an installer replaces a set file, so
    // the converter never reads one half written; the watcher sees the old
    // file removed and watches the new one.
    const std::string next = a + ".next";
    WriteFile(next, "v" + std::to_string(v));
    SetMTime(next, kBase + v);
    std::filesystem::rename(next, a);
  }
  const std::string last = R"({"text":"v)" + std::to_string(kVersions) + R"("})";
  EXPECT_TRUE(WaitFor([&] { return t.ReadJSON("a.set", LocalREZ(), "a.set").value == last; }));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(LinesWith("msg=removed name=" + a).empty());
  EXPECT_TRUE(t.WatcherRunning());
}

// One job per set file at a time: changes while it waits add nothing, and
// changes during its conversion give one more pass after it, never a second
// worker waiting on the same file.
TEST_F(TolvaneWrapper, ASetFileHasOneConversionJobAtATime) {
  Configure(false, {"a.set", "b.set"});
  const std::string a = LocalREZ() + "/a.set", b = LocalREZ() + "/b.set";
  WriteFile(a, "a");
  WriteFile(b, "b");
  SetMTime(a, kBase);
  SetMTime(b, kBase);
  GateConverter& gate = gate_;
  auto& t = MakeTracker(false, &gate);
  ASSERT_FALSE(t.Init(kDir));
  ASSERT_EQ(gate.Started().size(), 2u);
  gate.Hold(true);
  using namespace tolvane_wrapper;

  SetMTime(a, kBase + 1);
  SetMTime(b, kBase + 1);
  Watcher()->Push(a, kWrite);
  ASSERT_TRUE(WaitFor([&] { return gate.StartedOf(a) == 2; }));
  for (uint32_t op : std::vector<uint32_t>{kWrite, kRemove | kCreate, kCreate | kWrite, kWrite}) Watcher()->Push(a, op);
  Watcher()->Push(b, kWrite);  // handled after a's events
  ASSERT_TRUE(WaitFor([&] { return gate.StartedOf(b) == 2; }));
  EXPECT_EQ(gate.StartedOf(a), 2u);

  // a ends: the changes during its conversion give it one more pass.
  SetMTime(a, kBase + 2);
  gate.Open(a);
  ASSERT_TRUE(WaitFor([&] { return gate.StartedOf(a) == 3; }));
  gate.Open(a);
  gate.Open(b);
  ASSERT_TRUE(WaitFor([&] { return LinesWith("msg=\"converted to JSON\"").size() == 2 + 3; }));
  tracker_.reset();  // joins the workers: nothing is left to run
  EXPECT_EQ(gate.StartedOf(a), 3u);
  EXPECT_EQ(gate.StartedOf(b), 2u);
}

// With the real notification: five set files replaced at once (written
// beside and renamed over, as editors and installers do) all convert at
// once, each once, also when its stamp is too fresh to trust.
TEST_F(TolvaneWrapper, FilesReplacedTogetherConvertTogetherEachOnce) {
  std::vector<std::string> names, paths;
  for (int i = 1; i <= 5; ++i) names.push_back("f" + std::to_string(i) + ".set");
  names.push_back("mark.set");
  Configure(false, names);
  for (const auto& n : names) {
    paths.push_back(LocalREZ() + "/" + n);
    WriteFile(paths.back(), "v0");
    SetMTime(paths.back(), kBase);
  }
  GateConverter& gate = gate_;
  auto& t = MakeTracker(/*real_watcher=*/true, &gate);
  ASSERT_FALSE(t.Init(kDir));
  ASSERT_EQ(gate.Started().size(), 6u);

  gate.Hold(true);
  // The clock in the tick of the new files' time: the stamps are racy.
  SetNow({kBase + 10, 0});
  for (size_t i = 0; i < 5; ++i) {
    WriteFile(paths[i] + ".next", "v1");
    SetMTime(paths[i] + ".next", kBase + 10);
    std::filesystem::rename(paths[i] + ".next", paths[i]);
  }
  ASSERT_TRUE(WaitFor([&] { return gate.Started().size() == 6 + 5; }));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(gate.StartedOf(paths[i]), 2u) << paths[i];

  // Each ends once; a marker changed after them converts after any job
  // they left behind has started.
  gate.Hold(false);
  WriteFile(paths[5], "v1");
  ASSERT_TRUE(WaitFor(
      [&] { return testing_support::ReadFile(Gw("rez/global_policy_files/mark.set.json")) == R"({"text":"v1"})"; }));
  tracker_.reset();
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(gate.StartedOf(paths[i]), 2u) << paths[i];
    EXPECT_EQ(testing_support::ReadFile(Gw("rez/global_policy_files/" + names[i] + ".json")), R"({"text":"v1"})");
  }
}

// With the real notification: a set file moved away causes nothing; its path
// stays watched and converts again once a file is there.
TEST_F(TolvaneWrapper, ASetFileMovedAwayCausesNothingUntilOneIsBack) {
  Configure(false, {"a.set", "mark.set"});
  const std::string a = LocalREZ() + "/a.set", mark = LocalREZ() + "/mark.set";
  WriteFile(a, "v0");
  WriteFile(mark, "m0");
  SetMTime(a, kBase);
  SetMTime(mark, kBase);
  auto& t = MakeTracker(/*real_watcher=*/true);
  ASSERT_FALSE(t.Init(kDir));
  ASSERT_EQ(converter_.Count(), 2u);

  std::filesystem::rename(a, a + ".old");
  WriteFile(mark, "m1");  // changed after the move: handled after it
  ASSERT_TRUE(WaitFor(
      [&] { return testing_support::ReadFile(Gw("rez/global_policy_files/mark.set.json")) == R"({"text":"m1"})"; }));
  WriteFile(a, "v1");
  SetMTime(a, kBase + 1);
  ASSERT_TRUE(WaitFor(
      [&] { return testing_support::ReadFile(Gw("rez/global_policy_files/a.set.json")) == R"({"text":"v1"})"; }));
  tracker_.reset();
  EXPECT_TRUE(LinesWith("level=error").empty()) << LinesWith("level=error").front();
  EXPECT_TRUE(LinesWith("msg=removed").empty());
}

// Starting a thread can fail (address space, thread limits): the step that
// wanted it fails with an error record, the process goes on, and the next
// Update starts what is missing.
TEST_F(TolvaneWrapper, AThreadThatCannotBeStartedFailsOnlyItsOwnStep) {
  struct Case {
    const char* what;
    std::vector<int> failing;  // thread starts that fail, counted from 1: the watcher thread, then workers 1 to 5
    bool running;              // a watcher runs after Init
    const char* record;        // the error record, and how many
    size_t records;
  };
  const Case cases[] = {
      {"watcher thread", {1}, false, "msg=\"watcher thread not started\"", 1},
      {"two workers", {3, 5}, true, "msg=\"converter worker not started\"", 2},
      {"every worker", {2, 3, 4, 5, 6}, false, "msg=\"converter worker not started\"", 5},
  };
  Configure(false, {"a.set"});
  const std::string a = LocalREZ() + "/a.set";
  WriteFile(a, "v0");
  int64_t sec = kBase;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_ = std::make_shared<CaptureSink>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    tolvane_wrapper::Options options = BaseOptions();
    options.runner = &converter_;
    options.new_watcher = [this]() -> utils::Result<std::shared_ptr<tolvane_wrapper::Watcher>> {
      std::lock_guard<std::mutex> lock(mu_);
      watchers_.push_back(std::make_shared<FakeWatcher>());
      return {watchers_.back(), {}};
    };
    options.start_thread = [starts, failing = c.failing](std::function<void()> fn) {
      const int n = ++*starts;
      const bool fail = std::find(failing.begin(), failing.end(), n) != failing.end();
      return utils::Thread(fail ? testing_support::kImpossibleStackBytes : utils::kSmallStackBytes, std::move(fn));
    };
    tracker_ = std::make_unique<tolvane_wrapper::Tracker>(options);
    auto& t = *tracker_;

    const utils::Error err = t.Init(kDir);
    EXPECT_EQ(!err, c.failing.front() != 1) << err.message();
    EXPECT_TRUE(WaitFor([&] { return LinesWith(c.record).size() == c.records; }));
    EXPECT_TRUE(WaitFor([&] { return t.WatcherRunning() == c.running; }));
    if (c.running) {
      // The workers that started do the work.
      SetMTime(a, ++sec);
      Watcher(watchers_.size() - 1)->Push(a, tolvane_wrapper::kWrite);
      EXPECT_TRUE(WaitFor([&] { return !LinesWith("modTime=" + std::to_string(sec)).empty(); }));
    } else {
      // The next Update starts a watcher again, with every thread.
      ASSERT_FALSE(t.Update(kDir));
      EXPECT_TRUE(t.WatcherRunning());
      SetMTime(a, ++sec);
      Watcher(watchers_.size() - 1)->Push(a, tolvane_wrapper::kWrite);
      EXPECT_TRUE(WaitFor([&] { return !LinesWith("modTime=" + std::to_string(sec)).empty(); }));
    }
    tracker_.reset();
  }
}

// Memory that runs out during a watched file's conversion fails that
// conversion with a record; the worker and the watcher go on, and the next
// change converts.
TEST_F(TolvaneWrapper, AConversionThatRunsOutOfMemoryFailsOnlyItself) {
  Configure(false, {"a.set"});
  const std::string a = LocalREZ() + "/a.set";
  WriteFile(a, "v0");
  SetMTime(a, kBase);
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));
  converter_.SetOutOfMemory(1);
  SetMTime(a, kBase + 1);
  Watcher(0)->Push(a, tolvane_wrapper::kWrite);
  EXPECT_TRUE(WaitFor([&] { return !LinesWith("ConvertorWorker=std::bad_alloc").empty(); }));
  EXPECT_TRUE(t.WatcherRunning());
  SetMTime(a, kBase + 2);
  Watcher(0)->Push(a, tolvane_wrapper::kWrite);
  EXPECT_TRUE(WaitFor([&] { return !LinesWith("modTime=" + std::to_string(kBase + 2)).empty(); }));
}

// The JSON copy is read whole, so one beyond the cap is refused unread. A
// read that fails, the refusal included, prints its error on standard output.
TEST_F(TolvaneWrapper, AFailedReadOfTheJSONCopyIsPrintedAndOneBeyondTheCapRefused) {
  Configure(false, {"a.set"});
  const std::string a = LocalREZ() + "/a.set";
  const std::string json = Gw("rez/global_policy_files/a.set.json");
  WriteFile(a, "v0");
  SetMTime(a, kBase);
  testing_support::WaitPastChange(a);
  auto& t = MakeTracker();
  ASSERT_FALSE(t.Init(kDir));
  const std::string cap = std::to_string(utils::kSetFileJSONCap);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // also the line printed; "" when the read succeeds
  };
  const Case cases[] = {
      {"at the cap", [&] { std::filesystem::resize_file(json, utils::kSetFileJSONCap); }, ""},
      {"one byte beyond", [&] { std::filesystem::resize_file(json, utils::kSetFileJSONCap + 1); },
       "read " + json + ": " + std::to_string(utils::kSetFileJSONCap + 1) + " bytes, more than the " + cap +
           " bytes allowed"},
      {"a folder",
       [&] {
         std::filesystem::remove(json);
         std::filesystem::create_directory(json);
       },
       "read " + json + ": is a directory"},
  };
  for (const Case& c : cases) {
    c.make();  // sparse: no disk for the zeros
    testing::internal::CaptureStdout();
    auto [got, err] = t.ReadJSON("a.set", LocalREZ(), "a.set");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message(), c.error) << c.what;
    EXPECT_EQ(printed, c.error.empty() ? "" : c.error + "\n") << c.what;
    EXPECT_EQ(got.size(), c.error.empty() ? utils::kSetFileJSONCap : 0u) << c.what;
  }
  EXPECT_EQ(converter_.Count(), 1u);  // the set file did not change
}

}  // namespace
