// merge_service_stand_in <gwdir> <records file>: a stand-in for the service
// that merges on request, so that a test can put it beside a merge worker
// program of its choice (the merge runs the one beside the running
// program). Each line "merge" on standard input runs MergeJson of "{}" and
// "{}" with the script under <gwdir> and answers one line on standard
// output, "ok <text>" or "error <message>"; the records go to the file.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "utils/logger.h"
#include "utils/merge.h"
#include "utils/rotating_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  utils::SetBaseLogger(utils::Logger(std::make_shared<utils::RotatingFileWriter>(argv[2]), utils::LogLevel::kDebug));
  const utils::ProductPaths paths{argv[1], argv[1], argv[1]};
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "merge") continue;
    auto [text, err] = utils::MergeJson(paths, "{}", "{}");
    std::cout << (err ? "error " + err.message() : "ok " + text) << std::endl;
  }
  utils::StopMergeWorkers();
  return 0;
}
