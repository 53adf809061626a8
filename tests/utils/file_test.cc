#include "utils/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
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

}  // namespace
