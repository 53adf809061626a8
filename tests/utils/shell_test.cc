#include "utils/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/process.h"

namespace {

using testing_support::TempDir;
using testing_support::WithoutTimestamp;
using testing_support::WriteFile;

// What bash itself answers for the line (the reference the argument-vector
// form is held to).
utils::Result<std::string> ThroughBash(const std::string& line) {
  return utils::SystemRunner().Run({"bash", "-c", line});
}

// A program run from an argument vector fails with what "bash -c" of the
// same line would give: the same output and the same exit status, so
// answers and records read alike with or without a shell.
TEST(ExecBashCmdArgv, AProgramThatCannotRunFailsAsBashWould) {
  TempDir dir;
  WriteFile(dir.Sub("plain"), "not a program\n");
  WriteFile(dir.Sub("script"), "#!/no/such/interpreter -x\necho never\n");
  ASSERT_EQ(chmod(dir.Sub("script").c_str(), 0755), 0);
  WriteFile(dir.Sub("crlf"), "#!/no/such/interpreter\r\necho never\n");
  ASSERT_EQ(chmod(dir.Sub("crlf").c_str(), 0755), 0);
  WriteFile(dir.Sub("by-plain"), "#!" + dir.Sub("plain") + "\necho never\n");
  ASSERT_EQ(chmod(dir.Sub("by-plain").c_str(), 0755), 0);
  std::filesystem::create_directory(dir.Sub("folder"));
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::string want_error;
  };
  const Case cases[] = {
      {"missing program", {dir.Sub("bin/curl_cli"), "-X", "POST"}, "exit status 127"},
      {"missing program found in PATH", {"no-such-program-here", "-a"}, "exit status 127"},
      {"folder", {dir.Sub("folder"), "-a"}, "exit status 126"},
      {"not executable", {dir.Sub("plain"), "-a"}, "exit status 126"},
      {"missing interpreter", {dir.Sub("script"), "-a"}, "exit status 127"},
      {"missing interpreter, CRLF line", {dir.Sub("crlf")}, "exit status 127"},
      {"interpreter that cannot run", {dir.Sub("by-plain")}, "exit status 126"},
      {"a program that runs", {"printf", "%s-%s", "a", "b"}, ""},
      {"a program that fails", {"false"}, "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line;
    for (const auto& word : c.argv) line += (line.empty() ? "" : " ") + word;
    const auto bash = ThroughBash(line);
    const auto direct = utils::ExecBashCmdArgv(c.argv, line);
    EXPECT_EQ(direct.value, bash.value);
    EXPECT_EQ(direct.error.message(), bash.error.message());
    EXPECT_EQ(direct.error.message(), c.want_error);
  }
  // With standard error apart, bash's message goes there.
  std::string error_output;
  utils::RunOptions options;
  options.error_output = &error_output;
  const auto split = utils::ExecBashCmdArgv({dir.Sub("none")}, dir.Sub("none"), options);
  EXPECT_EQ(split.value, "");
  EXPECT_EQ(error_output, "bash: line 1: " + dir.Sub("none") + ": No such file or directory\n");
}

// The record is ExecBashCmd's, with the line as given (credentials in URLs
// removed), and the words reach the program as they are: no shell splits or
// expands them.
TEST(ExecBashCmdArgv, LogsAsExecBashCmdAndRunsWithoutAShell) {
  testing_support::ProcessState process;
  const std::vector<std::string> argv = {"printf", "%s|", "a b", "$(id)", ";", "https://u:pw@host/x"};
  auto [out, err] = utils::ExecBashCmdArgv(argv, "printf %s| a b $(id) ; https://u:pw@host/x");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out, "a b|$(id)|;|https://u:pw@host/x|");
  std::vector<std::string> records;
  for (const auto& line : process.sink()->Lines()) records.push_back(WithoutTimestamp(line));
  EXPECT_EQ(records,
            std::vector<std::string>{
                R"(level=debug caller=ExecBashCmd msg="executing command: printf %s| a b $(id) ; https://host/x")"});
}

}  // namespace
