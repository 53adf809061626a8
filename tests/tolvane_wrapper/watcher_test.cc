#include "policy/tolvane_wrapper/watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;
using tolvane_wrapper::WatchItem;

// The next event for path, skipping others (a write may come as several).
std::optional<tolvane_wrapper::WatchEvent> NextFor(tolvane_wrapper::Watcher& w, const std::string& path,
                                                   uint32_t op) {
  while (true) {
    WatchItem item = w.Next();
    if (item.kind == WatchItem::Kind::kClosed) return std::nullopt;
    if (item.kind == WatchItem::Kind::kEvent && item.event.Name == path && (item.event.Op & op)) return item.event;
  }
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

TEST(InotifyWatcher, CloseEndsAWaitingStreamAndRefusesAdds) {
  TempDir dir;
  const std::string path = dir.Sub("a.set");
  WriteFile(path, "1");
  auto [w, err] = tolvane_wrapper::NewInotifyWatcher();
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(w->Add(path));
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
