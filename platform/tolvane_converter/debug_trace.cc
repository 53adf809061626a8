/*
 * Keeps one process-wide trace state. The application name and cyclic-file settings are stored for
 * TdInit's summary line, and each topic maps to its highest accepted level. Every line goes
 * through WriteLine to the open file or to standard error. TdSetCyclicLogFiles must come before
 * TdInit for its path to be used; each TdInit reopens from the current settings.
 */
#include "platform/tolvane_converter/debug_trace.h"

#include <cstdio>
#include <map>
#include <string>

int dodebugprt = 0;

namespace {

struct TraceState {
  std::string app;
  std::string path;
  long size_limit = 0;
  int files = 0;
  std::FILE* out = nullptr;  // nullptr: standard error (before TdInit)
  bool open_failed = false;
  std::map<std::string, int> topics;
};

TraceState& State() {
  static TraceState state;
  return state;
}

void WriteLine(const std::string& line) {
  TraceState& s = State();
  // After a failed open, lines are dropped rather than sent to standard error. This lasts until a
  // later TdInit opens the file or runs with an empty path.
  if (s.open_failed) return;
  std::FILE* out = s.out != nullptr ? s.out : stderr;
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

std::string Text(const char* p) { return p != nullptr ? p : ""; }

}  // namespace

extern "C" {

void SetApplicationName(const char* name) { State().app = Text(name); }

void TdSetCyclicLogFiles(const char* path, long size_limit, int files) {
  TraceState& s = State();
  s.path = Text(path);
  s.size_limit = size_limit;
  s.files = files;
}

void TdRemoveAllTopics(void) { State().topics.clear(); }

void TdInit(char** /*envp*/) {
  TraceState& s = State();
  if (s.out != nullptr) {
    std::fclose(s.out);
    s.out = nullptr;
  }
  s.open_failed = false;
  if (!s.path.empty()) {
    s.out = std::fopen(s.path.c_str(), "a");
    s.open_failed = s.out == nullptr;
  }
  WriteLine("TdInit app=" + s.app + " file=" + s.path + " limit=" + std::to_string(s.size_limit) +
            " files=" + std::to_string(s.files));
}

void TdAddTopic(const char* topic, int level) {
  State().topics[Text(topic)] = level;
  WriteLine("TdAddTopic topic=" + Text(topic) + " level=" + std::to_string(level));
}

void TdTrace(const char* topic, int level, const char* text) {
  if (dodebugprt != 1) return;
  const auto& topics = State().topics;
  auto it = topics.find(Text(topic));
  // A line passes when its level is at most the topic's: a topic added at 5 shows lines of level 5
  // and below but drops a level-6 line.
  if (it == topics.end() || it->second < level) return;
  WriteLine("[" + it->first + "] " + Text(text));
}

}  // extern "C"
