#pragma once

// Helpers shared by the tests: temporary product trees, environment
// overrides, whole-file I/O, a log sink that keeps records, and waiting on a
// condition with a deadline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logger.h"
#include "utils/paths.h"

namespace testing_support {

// A fresh directory removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path()/rel as text.
  std::string Sub(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes text to path, creating parent directories.
void WriteFile(const std::filesystem::path& path, const std::string& text);
std::string ReadFile(const std::filesystem::path& path);
// The lines of the file at path, without their newlines; none when it does not exist.
std::vector<std::string> FileLines(const std::filesystem::path& path);
// A log record without its time stamp and final newline, to compare whole.
std::string WithoutTimestamp(std::string record);
// A local wall-clock time in the process's zone, so that a test states times
// as the texts show them whatever zone it runs in.
std::chrono::system_clock::time_point LocalWallTime(int year, int mon, int day, int hour, int min, int sec);
// Sets both times of the file at path to sec seconds and nsec nanoseconds
// after the epoch, so a test can move a file's time by less than a second;
// a failure fails the test.
void SetMTime(const std::string& path, int64_t sec, long nsec = 0);
// Waits, within a deadline, until the file at path last changed in a tick of
// the coarse wall clock that is over, so that a stamp taken of it from now on
// is trusted (utils::StampIsRacy false), as for a file written a while ago;
// a failure fails the test.
void WaitPastChange(const std::string& path);

// A log sink that keeps every line written to it.
class CaptureSink : public utils::LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Back to a zero configuration and a logger that writes nothing: the
// process-wide state of a service that has not started.
void ResetConfiguration();

// The process-wide state that the service's code reads, set for one scope:
// the configuration is a fresh one, and the base logger writes to a sink
// that keeps its records (at level, debug unless told); beside it, two fresh
// temporary product trees, which the code under test is handed as paths()
// (the environment is left alone). When the scope ends the configuration
// and logger are reset. A fixture holds one as its first member, so that
// everything after it sees the state and is gone before it is undone.
class ProcessState {
 public:
  explicit ProcessState(utils::LogLevel level = utils::LogLevel::kDebug);
  ~ProcessState();
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  const TempDir& gw() const { return gw_; }
  const TempDir& zm() const { return zm_; }
  // The two trees as the code under test is handed them.
  utils::ProductPaths paths() const { return {gw_.path().string(), zm_.path().string(), gw_.path().string()}; }
  const std::shared_ptr<CaptureSink>& sink() const { return sink_; }
  // Starts afresh within the scope, as at construction: a fresh
  // configuration and a logger with a new sink, which it answers.
  std::shared_ptr<CaptureSink> Restart();

 private:
  TempDir gw_;
  TempDir zm_;
  utils::LogLevel level_;
  std::shared_ptr<CaptureSink> sink_;
};

// A thread stack no machine can give, so that starting a thread fails:
// fifteen sixteenths of the address space, not there on 64 bits, and on 32
// bits more than any process has free, emulated or not.
inline constexpr std::size_t kImpossibleStackBytes = std::numeric_limits<std::size_t>::max() / 16 * 15;

// A loopback port that was free a moment ago (closed again, so another
// process could take it first; fine for tests that start one server).
int FreePort();

// True while a process with this pid exists and has not ended (a zombie has).
bool ProcessAlive(int pid);
// The state letter /proc shows for process pid (R running, S sleeping, Z a
// zombie, ...); '\0' when there is no such process.
char ProcessStateLetter(int pid);
// The child processes of this process that have not ended, from every
// thread's list.
std::size_t RunningChildren();
// Runs the bash command line in a child process and does not wait for it;
// answers the child's pid, -1 when it could not be started. The caller ends
// the child and reaps it.
int StartInBackground(const std::string& bash_line);
// Sends sig to child pid and reaps it; one that has not ended within bound
// is killed. ended: whether it ended by itself; took: from the signal to its
// end (or to the bound).
struct Stopped {
  bool ended = false;
  int status = -1;
  std::chrono::milliseconds took{0};
};
Stopped SignalAndReap(int pid, int sig, std::chrono::milliseconds bound = std::chrono::seconds(10));

// A TCP connection to 127.0.0.1:port (close-on-exec); -1 when it cannot be made.
int ConnectLoopback(int port);

// What a program wrote to each of its output streams and how it ended.
struct ProgramRun {
  std::string out;    // standard output
  std::string err;    // standard error
  std::string error;  // the runner's error ("exit status 1"); empty for status 0
};

// Runs argv through the service's runner with standard error on a pipe of
// its own, so a test sees which stream a line went to.
ProgramRun RunProgram(const std::vector<std::string>& argv);
// One HTTP answer as a client reads it.
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  // The first value of header name (lower case); empty when absent.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

// A client connection to 127.0.0.1:port that sends any bytes and reads
// answers one by one; every read gives up at the deadline.
class HttpConnection {
 public:
  explicit HttpConnection(int port, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Send(std::string_view bytes);
  // The next answer; nullopt on a close, an error or the deadline. head:
  // the answer is to a HEAD request and has no body.
  std::optional<HttpAnswer> Read(bool head = false);
  // Sends "<method> <target> HTTP/1.1" with a Host header and extra_headers
  // (each line ending in CRLF), then reads the answer.
  std::optional<HttpAnswer> Request(const std::string& method, const std::string& target,
                                    const std::string& extra_headers = "");
  std::optional<HttpAnswer> Get(const std::string& target) { return Request("GET", target); }
  // Whether the server closes the connection (nothing more to read) before the deadline.
  bool ClosedByPeer();

 private:
  // Waits for more bytes into pending_; false on close, error or deadline.
  bool Fill();

  int fd_ = -1;
  std::chrono::milliseconds deadline_;
  std::string pending_;
};

// One GET on a new connection.
std::optional<HttpAnswer> HttpGet(int port, const std::string& target);

// The threads this process has now. The first call starts and joins one
// thread, so that helper threads a sanitizer runtime starts with the first
// thread already exist and a later count compares like with like.
std::size_t ThreadsOfProcess();

// Polls cond until it holds or the deadline passes; answers the last result.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace testing_support
