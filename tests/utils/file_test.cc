#include "utils/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A reader that opened the file before it was replaced goes on reading the
// whole old content; the path names the whole new one.
TEST(ReplaceFileTest, ReadersSeeTheOldOrTheNewFileWhole) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("status.csv");
  testing_support::WriteFile(path, "old content\n");
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_FALSE(utils::ReplaceFile(path, "new\n", 0666));

  char buf[64] = {};
  const ssize_t n = ::pread(reader, buf, sizeof buf, 0);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old content\n");
  EXPECT_EQ(testing_support::ReadFile(path), "new\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"status.csv"});
}

// A failure names the path and leaves the file as it was, with nothing beside it.
TEST(ReplaceFileTest, AFailureLeavesTheFileAsItWas) {
  testing_support::TempDir dir;
  // Room for the name itself but not for the temporary name beside it.
  const std::string name(NAME_MAX - 2, 'n');
  const std::string path = dir.Sub(name);
  testing_support::WriteFile(path, "kept");

  const utils::Error err = utils::ReplaceFile(path, "lost", 0666);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + path + ": file name too long");
  EXPECT_EQ(testing_support::ReadFile(path), "kept");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name});
}

// A device cannot be replaced by a file: it is written in place and stays.
TEST(ReplaceFileTest, WritesADeviceInPlace) {
  ASSERT_FALSE(utils::ReplaceFile("/dev/null", "x", 0666));
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  const utils::Error full = utils::ReplaceFile("/dev/full", "x", 0666);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.message(), "write /dev/full: no space left on device");
}

// A cap refuses a larger file before reading it whole; without one any size
// is read. ReadJsonFile prints every failure, the refusal included.
TEST(ReadWholeFileTest, ACapRefusesALargerFile) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("f.json");
  testing_support::WriteFile(path, "0123456789");
  struct Case {
    std::optional<size_t> cap;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "0123456789", ""},
      {10, "0123456789", ""},
      {9, "", "read " + path + ": 10 bytes, more than the 9 bytes allowed"},
      {0, "", "read " + path + ": 10 bytes, more than the 0 bytes allowed"},
      {SIZE_MAX, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap ? std::to_string(*c.cap) : "no cap");
    const utils::FileContent file = utils::ReadWholeFile(path, c.cap);
    EXPECT_EQ(file.text, c.text);
    EXPECT_EQ(file.error.message(), c.error);
    testing::internal::CaptureStdout();
    auto [json, err] = utils::ReadJsonFile(path, c.cap);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.error.empty() ? "" : c.error + "\n");
    EXPECT_EQ(json, c.text);
    EXPECT_EQ(err.message(), c.error);
  }
  // A file that grows past the cap while it is read is refused too: a
  // pipe has no size to check first. One byte past the cap tells, and the
  // writer has written all it writes before the reader can see that byte.
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { testing_support::WriteFile(fifo, std::string(65537, 'x')); });
  const utils::FileContent piped = utils::ReadWholeFile(fifo, 65536);
  writer.join();
  EXPECT_EQ(piped.error.message(), "read " + fifo + ": more than the 65536 bytes allowed");
  EXPECT_EQ(piped.text, "");
}

TEST(ReadJsonFileTest, PrintsAndAnswersTheReadError) {
  testing_support::TempDir dir;
  const std::string content("{\"a\":\n\x01\0 1}", 11);
  testing_support::WriteFile(dir.Sub("doc.json"), content);
  testing_support::WriteFile(dir.Sub("empty.json"), "");
  struct Case {
    std::string path;
    std::string want;
    std::string error;  // also the line printed
  } cases[] = {
      {dir.Sub("doc.json"), content, ""},
      {dir.Sub("empty.json"), "", ""},
      {dir.Sub("none.json"), "", "open " + dir.Sub("none.json") + ": no such file or directory"},
      {dir.Sub(""), "", "read " + dir.Sub("") + ": is a directory"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto [got, err] = utils::ReadJsonFile(c.path);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(err.message(), c.error) << c.path;
    EXPECT_EQ(printed, c.error.empty() ? "" : c.error + "\n") << c.path;
  }
}

}  // namespace
