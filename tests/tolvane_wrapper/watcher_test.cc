#include "policy/tolvane_wrapper/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;
using tolvane_wrapper::WatchItem;

// The next event for path, skipping others (a write may come as several).
std::optional<tolvane_wrapper::WatchEvent> NextFor(tolvane_wrapper::Watcher& w, const std::string& path, uint32_t op) {
  while (true) {
    WatchItem item = w.Next();
    if (item.kind == WatchItem::Kind::kClosed) return std::nullopt;
    if (item.kind == WatchItem::Kind::kEvent && item.event.Name == path && (item.event.Op & op)) return item.event;
  }
}

// A new watcher of a file written at path; null, the failure recorded,
// when either cannot be had.
std::shared_ptr<tolvane_wrapper::Watcher> WatchNewFile(const std::string& path) {
  WriteFile(path, "1");
  auto [w, err] = tolvane_wrapper::NewInotifyWatcher();
  EXPECT_FALSE(err) << err.message();
  if (err) return nullptr;
  const utils::Error added = w->Add(path);
  EXPECT_FALSE(added) << added.message();
  return added ? nullptr : w;
}

TEST(InotifyWatcher, ReportsWritesAndRemovalsOfAWatchedFile) {
  TempDir dir;
  const std::string path = dir.Sub("a.set");
  auto [w, err] = tolvane_wrapper::NewInotifyWatcher();
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(w->Add(path).message(), "inotify_add_watch " + path + ": no such file or directory");
  WriteFile(path, "1");
  ASSERT_FALSE(w->Add(path));

  {
    std::ofstream out(path, std::ios::app);
    out << "2";
  }
  auto write = NextFor(*w, path, tolvane_wrapper::kWrite);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->String(), path + ": WRITE");

  std::filesystem::remove(path);
  auto removed = NextFor(*w, path, tolvane_wrapper::kRemove);
  ASSERT_TRUE(removed);

  // A new file at the path is watched once added again.
  WriteFile(path, "3");
  ASSERT_FALSE(w->Add(path));
  {
    std::ofstream out(path, std::ios::app);
    out << "4";
  }
  EXPECT_TRUE(NextFor(*w, path, tolvane_wrapper::kWrite));
}

// Collects what a watcher delivers on a thread of its own, so a test can
// wait for an event with a deadline.
class Collector {
 public:
  explicit Collector(std::shared_ptr<tolvane_wrapper::Watcher> w) : w_(std::move(w)), thread_([this] { Run(); }) {}
  ~Collector() {
    w_->Close();
    thread_.join();
  }
  // How many events for path carry op.
  size_t Count(const std::string& path, uint32_t op) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& ev : events_) n += ev.Name == path && (ev.Op & op) ? 1 : 0;
    return n;
  }
  // Waits until one more event for path with op arrived than `seen`.
  bool WaitMore(const std::string& path, uint32_t op, size_t seen) const {
    return testing_support::WaitFor([&] { return Count(path, op) > seen; });
  }

 private:
  void Run() {
    for (;;) {
      WatchItem item = w_->Next();
      if (item.kind == WatchItem::Kind::kClosed) return;
      if (item.kind != WatchItem::Kind::kEvent) continue;
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(item.event);
    }
  }

  std::shared_ptr<tolvane_wrapper::Watcher> w_;
  mutable std::mutex mu_;
  std::vector<tolvane_wrapper::WatchEvent> events_;
  std::thread thread_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// A watched path stays watched across its file's end: once a file is at the
// path again it is reported as created, and its changes are seen.
TEST(InotifyWatcher, APathWhoseFileWentIsWatchedAgainOnceItIsBack) {
  using tolvane_wrapper::kCreate;
  using tolvane_wrapper::kRemove;
  using tolvane_wrapper::kWrite;
  struct Case {
    std::string name;
    std::string rel;                                      // the watched file below the temporary folder
    std::function<void(const std::string& root)> remove;  // ends the file at the path
    uint32_t told = kRemove;                              // how the end is told: a move is no removal
  };
  const Case cases[] = {
      {"file deleted", "REZ/a.set", [](const std::string& r) { std::filesystem::remove(r + "/REZ/a.set"); }},
      {"folder removed", "REZ/a.set", [](const std::string& r) { std::filesystem::remove_all(r + "/REZ"); }},
      {"two folders removed", "local/REZ/a.set",
       [](const std::string& r) { std::filesystem::remove_all(r + "/local"); }},
      {"moved away", "REZ/a.set",
       [](const std::string& r) { std::filesystem::rename(r + "/REZ/a.set", r + "/REZ/a.set.old"); },
       tolvane_wrapper::kRename},
      {"unlinked while another link holds it", "REZ/a.set",
       [](const std::string& r) {
         std::filesystem::remove(r + "/REZ/keep");
         std::filesystem::create_hard_link(r + "/REZ/a.set", r + "/REZ/keep");
         std::filesystem::remove(r + "/REZ/a.set");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.path().string();
    const std::string path = dir.Sub(c.rel);
    const auto w = WatchNewFile(path);
    ASSERT_TRUE(w);
    Collector events(w);

    c.remove(root);
    ASSERT_TRUE(events.WaitMore(path, c.told, 0));
    // The old file lives on elsewhere here and there: its changes are no
    // longer the path's.
    for (const char* other : {"/REZ/a.set.old", "/REZ/keep"}) {
      if (std::filesystem::exists(root + other)) Append(root + other, "x");
    }

    WriteFile(path, "2");  // makes the folders again where they went
    ASSERT_TRUE(events.WaitMore(path, kCreate, 0));
    Append(path, "3");
    ASSERT_TRUE(events.WaitMore(path, kWrite, 0));
    EXPECT_EQ(events.Count(path, kCreate), 1u);

    // And again, the same way.
    c.remove(root);
    ASSERT_TRUE(events.WaitMore(path, c.told, 1));
    WriteFile(path, "4");
    ASSERT_TRUE(events.WaitMore(path, kCreate, 1));
    const size_t writes = events.Count(path, kWrite);
    Append(path, "5");
    EXPECT_TRUE(events.WaitMore(path, kWrite, writes));
    if (c.told != kRemove) {
      EXPECT_EQ(events.Count(path, kRemove), 0u);
    }
  }
}

// A file renamed over the watched one (written beside and renamed in, as
// editors and installers do) is one change to the path: one event tells the
// removal and the creation together, and the new file is watched.
TEST(InotifyWatcher, AFileRenamedOverTheWatchedOneIsOneEvent) {
  using tolvane_wrapper::kCreate;
  using tolvane_wrapper::kRemove;
  using tolvane_wrapper::kWrite;
  TempDir dir;
  const std::string path = dir.Sub("a.set");
  const auto w = WatchNewFile(path);
  ASSERT_TRUE(w);
  Collector events(w);
  for (size_t round = 0; round < 2; ++round) {
    WriteFile(path + ".next", "2");
    std::filesystem::rename(path + ".next", path);
    ASSERT_TRUE(events.WaitMore(path, kCreate, round));
    EXPECT_EQ(events.Count(path, kCreate | kRemove), round + 1);
    EXPECT_EQ(events.Count(path, kRemove), round + 1);
    const size_t writes = events.Count(path, kWrite);
    Append(path, "3");
    ASSERT_TRUE(events.WaitMore(path, kWrite, writes));
  }
}

TEST(InotifyWatcher, CloseEndsAWaitingStreamAndRefusesAdds) {
  TempDir dir;
  const std::string path = dir.Sub("a.set");
  const auto w = WatchNewFile(path);
  ASSERT_TRUE(w);
  std::thread waiter([&] { EXPECT_EQ(w->Next().kind, WatchItem::Kind::kClosed); });
  w->Close();
  waiter.join();
  w->Close();
  EXPECT_TRUE(w->Add(path));
}

TEST(WatchEvent, ListsItsOperations) {
  EXPECT_EQ((tolvane_wrapper::WatchEvent{"/a", tolvane_wrapper::kCreate | tolvane_wrapper::kWrite}).String(),
            "/a: CREATE|WRITE");
}

}  // namespace
