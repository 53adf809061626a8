/*
 * Tests utils::ConvertSetFileToJSON, which runs bin/tolvane under the product root with "-i <set>
 * -o <json>": first through a fake CommandRunner that records the argument vector, then as a real
 * process whose log records are captured.
 */
#include "utils/set_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "utils/paths.h"
#include "utils/process.h"

namespace {

using testing_support::WithoutTimestamp;
using testing_support::WriteFile;

// Records each argument vector and answers with a fixed error, so a test can see the converter
// hands that error back unchanged.
class FakeRunner : public utils::CommandRunner {
 public:
  explicit FakeRunner(utils::Error error) : error_(std::move(error)) {}
  utils::Result<std::string> Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return {"tool output", error_};
  }
  std::vector<std::vector<std::string>> calls;

 private:
  utils::Error error_;
};

TEST(ConvertSetFileToJSON, RunsTheToolWithoutAShell) {
  const utils::ProductPaths paths{"/opt/gw", "/opt/zm", "/opt/gw"};
  // The empty string yields a default Error, meaning success; the other yields a failure whose
  // message must come back as is.
  for (const char* failure : {"", "exit status 3"}) {
    FakeRunner runner(*failure ? utils::Error(failure) : utils::Error());
    // Paths carrying ";", spaces and "$(...)" must arrive as single arguments, not be split or
    // expanded.
    const utils::Error err = utils::ConvertSetFileToJSON(paths, "/x/my set;rm -rf.set", "/y/out $(id).json", runner);
    EXPECT_EQ(err.message(), failure);
    const std::vector<std::vector<std::string>> want = {
        {"/opt/gw/bin/tolvane", "-i", "/x/my set;rm -rf.set", "-o", "/y/out $(id).json"}};
    EXPECT_EQ(runner.calls, want);
  }
}

// The conversion tool's run: its command line in ExecBashCmd's record, its
// paths as single words, and a missing tool failing with bash's status.
TEST(ConvertSetFileToJSON, RunsTheToolAsTheCommandLineSays) {
  testing_support::ProcessState process;
  const utils::ProductPaths paths = process.paths();
  const std::string gw = process.gw().path().string();
  const std::string set = gw + "/my set;rm -rf.set";
  const std::string json = gw + "/out $(id).json";
  const utils::Error missing = utils::ConvertSetFileToJSON(paths, set, json);
  // The tool does not exist yet, so the run fails with 127, bash's status for a missing command.
  EXPECT_EQ(missing.message(), "exit status 127");

  // A tool that writes what it was given, one word a line.
  WriteFile(gw + "/bin/tolvane", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$4\"\n");
  ASSERT_EQ(chmod((gw + "/bin/tolvane").c_str(), 0755), 0);
  EXPECT_FALSE(utils::ConvertSetFileToJSON(paths, set, json));
  EXPECT_EQ(testing_support::ReadFile(json), "-i\n" + set + "\n-o\n" + json + "\n");

  std::vector<std::string> records;
  for (const auto& line : process.sink()->Lines()) records.push_back(WithoutTimestamp(line));
  const std::string record =
      "level=debug caller=ExecBashCmd msg=\"executing command: " + gw + "/bin/tolvane -i " + set + " -o " + json + "\"";
  // One record per run: the failed run logs its command line just as the successful one does.
  EXPECT_EQ(records, (std::vector<std::string>{record, record}));
}

}  // namespace
