// tolvane: converts one gateway set file into a JSON file through the
// gateway's converter library. halvard runs it and reads only the exit
// status, so every outcome is one flushed line on standard output and 0 or 1.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tolvane_converter/debug_trace.h"
#include "platform/tolvane_converter/gw_filename.h"
#include "platform/tolvane_converter/tolvane.h"
#include "utils/file.h"

namespace {

constexpr long kTraceFileBytes = 20971520;
constexpr int kTraceFiles = 10;

int Fail(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 1;
}

// Fixed by the first -d of the run and kept until the process ends.
std::optional<std::string>& TraceFilePath() {
  static std::optional<std::string> path;
  return path;
}

// Without a product tree there is nowhere to trace to; answers false then.
bool SwitchTraceOn(char** envp) {
  std::optional<std::string>& path = TraceFilePath();
  if (!path) {
    char* name = gw_filename("log", "tolvane.elg");
    if (name == nullptr) return false;
    path = name;
    std::free(name);
  }
  SetApplicationName("tolvane");
  TdSetCyclicLogFiles(path->c_str(), kTraceFileBytes, kTraceFiles);
  TdRemoveAllTopics();
  TdInit(envp);
  TdAddTopic("TOLVA", 5);
  TdAddTopic("TPUTILS", 5);
  dodebugprt = 1;
  return true;
}

// The file that the output path finally names: a symlink there stays, and
// the file it points to is replaced beside that file, as the service writes
// its own current-policy file. When the links cannot be read or loop, the
// path itself, a symlink, which is then refused as not a regular file.
std::string OutputFile(const std::string& output) {
  auto [file, err] = utils::ResolveSymlinks(output);
  return err ? output : file;
}

// Whether the converter may write file: only a regular file is replaced, or
// a new one made. A device, a pipe or a folder there could be overwritten or
// replaced by the converter library the gateway installs, so the tool
// decides before it calls the library. A file whose status cannot be read is
// left to the library, which then fails to write it.
bool MayWrite(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // "bad input  files " with two blanks, kept as written: callers match the
  // printed text.
  if (argc < 2) return Fail("bad input  files ");
  std::string input;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-d") {
      if (!SwitchTraceOn(envp)) return Fail("no path for the debug trace file ");
    } else if (arg == "-i" || arg == "-o") {
      if (i + 1 >= argc) return Fail("bad inputs ");
      (arg == "-i" ? input : output) = argv[++i];
    }
  }
  if (input.empty() || output.empty()) return Fail("bad input  files ");
  const std::string file = OutputFile(output);
  if (!MayWrite(file) || !TPUTILS_TOLVA::tolvane(input.c_str(), file.c_str())) {
    return Fail("convert of file " + input + " failed ");
  }
  return 0;
}
