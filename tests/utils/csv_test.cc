/*
 * Tests CSV output. CsvRecord quotes a field holding a comma, a quote, a CR or an LF, or one
 * starting with whitespace, Unicode blanks included, or one that is exactly "\.". Inner quotes are
 * doubled, each record ends in a newline, and a byte that is not valid UTF-8 passes as is.
 * WriteToCsv replaces a file's content, keeps an existing file's mode, creates a new one under the
 * umask, and returns an error whose message names the failing call and path.
 */
#include "utils/csv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

TEST(CsvTest, Quoting) {
  struct Case {
    std::vector<std::string> fields;
    std::string record;
  } cases[] = {
      {{"VERIDANE", "1", "0"}, "VERIDANE,1,0\n"},
      {{"NONE", "", "", ""}, "NONE,,,\n"},
      {{""}, "\n"},
      {{"a,b"}, "\"a,b\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\n"},
      {{" lead", "\tlead", "trail "}, "\" lead\",\"\tlead\",trail \n"},
      {{"\xC2\xA0nbsp",
        "\xE2\x80\x83"
        "emsp",
        "x\xC2\xA0"},
       "\"\xC2\xA0nbsp\",\"\xE2\x80\x83"
       "emsp\",x\xC2\xA0\n"},
      {{"\\.", "\\.x", "a\\."}, "\"\\.\",\\.x,a\\.\n"},
      {{"\xFF"
        "bad"},
       "\xFF"
       "bad\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::CsvRecord(c.fields), c.record) << testing::PrintToString(c.fields);
  }
}

TEST(CsvTest, WriteToCsvReplacesTheFile) {
  testing_support::TempDir dir;
  const std::string path = dir.Sub("status.csv");
  // The old content is longer than the new, so any leftover bytes would show that the file was not
  // truncated.
  testing_support::WriteFile(path, "old content that is longer than the new one\nand a second line\n");
  chmod(path.c_str(), 0600);

  // The result is false on success and true when it carries an error.
  ASSERT_FALSE(utils::WriteToCsv({{"mode", "ab_enabled"}, {"NONE", ""}}, path));
  EXPECT_EQ(testing_support::ReadFile(path), "mode,ab_enabled\nNONE,\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";

  // A new file is created with 0666 less the umask.
  const std::string fresh = dir.Sub("fresh.csv");
  const mode_t mask = umask(022);
  // No records give an empty file, not one holding a bare newline.
  ASSERT_FALSE(utils::WriteToCsv({}, fresh));
  // The umask is restored so later tests see the process's own.
  umask(mask);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(CsvTest, WriteToCsvReportsFailures) {
  testing_support::TempDir dir;
  // The message has the form "open <path>: <reason>".
  const auto err = utils::WriteToCsv({{"a"}}, dir.Sub("missing/dir/x.csv"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir.Sub("missing/dir/x.csv") + ": no such file or directory");

  // A full disk must not pass for a written file.
  const auto full = utils::WriteToCsv({{"a"}}, "/dev/full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full.message(), "write /dev/full: no space left on device");
}

}  // namespace
