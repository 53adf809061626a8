/*
 * Implements the shared test helpers: scoped temporary directories and environment variables,
 * process-wide configuration with captured logs, whole-file I/O and file times, polling with a
 * deadline, child processes read through /proc, and a small HTTP client over loopback.
 * ProcessState puts a CaptureSink behind the base logger and resets the configuration when it
 * dies. HttpConnection keeps bytes it has received but not yet parsed in pending_, so several
 * answers on one connection are read in turn; Fill is the only place a read waits, and each wait
 * is bounded by the deadline. SetMTime, WaitPastChange and SignalAndReap report failures through
 * gtest assertions rather than return values.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "utils/file.h"
#include "utils/file_snapshot.h"
#include "utils/process.h"

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvard-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable. A throw here means no
  // destructor runs, so nothing is left to remove.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Every call below takes ec, so the destructor never throws; an error stops the walk or leaves
  // files behind.
  std::error_code ec;
  // A test may have made parts read-only; give write access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  // The iterator does not visit the root itself, so its permissions are restored separately before
  // remove_all.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before the scope is unset again rather than set to an empty value.
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ProcessState::ProcessState(utils::LogLevel level) : level_(level) { Restart(); }

void ResetConfiguration() {
  config::SetConfiguration(nullptr);
  config::SetLogger(utils::Logger());
}

// The new sink is made first, then the old configuration and logger are dropped, then a logger
// writing to the new sink is installed. A holder of the earlier sink keeps only the lines written
// before the restart.
std::shared_ptr<CaptureSink> ProcessState::Restart() {
  sink_ = std::make_shared<CaptureSink>();
  ResetConfiguration();
  config::SetLogger(utils::Logger(sink_, level_));
  return sink_;
}

ProcessState::~ProcessState() { ResetConfiguration(); }

std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string WithoutTimestamp(std::string record) {
  if (!record.empty() && record.back() == '\n') record.pop_back();
  const size_t ts = record.find(" ts=");
  // Erases from the space before "ts=" up to the next space. For example, "level=info ts=12 msg=x"
  // becomes "level=info msg=x". When ts is the last field, find gives npos and erase stops at the
  // end of the string.
  if (ts != std::string::npos) record.erase(ts, record.find(' ', ts + 1) - ts);
  return record;
}

void SetMTime(const std::string& path, int64_t sec, long nsec) {
  // Sets both the access time and the modification time; flags 0 follows a symbolic link.
  const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::chrono::system_clock::time_point LocalWallTime(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // -1 lets mktime decide from the date whether daylight saving time applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

void WaitPastChange(const std::string& path) {
  // Uses WaitFor's default deadline; a stat error counts as not yet past.
  EXPECT_TRUE(WaitFor([&] {
    auto [stamp, err] = utils::StampOf(path);
    return !err && !utils::StampIsRacy(stamp, utils::CoarseWallNow());
  })) << path;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  // create_directories throws std::filesystem::error on failure, and a write error becomes a
  // runtime_error.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  if (auto err = utils::WriteFile(path.string(), text)) throw std::runtime_error(err.message());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void CaptureSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding port 0 makes the kernel pick a free ephemeral port, which getsockname reads back. A
  // result of 0 means no port was found.
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

ProgramRun RunProgram(const std::vector<std::string>& argv) {
  ProgramRun run;
  utils::RunOptions options;
  options.error_output = &run.err;
  // Standard output comes back as the result; standard error goes to run.err through options.
  auto [out, err] = utils::SystemRunner().RunWith(argv, options);
  run.out = std::move(out);
  run.error = err ? err.message() : "";
  return run;
}

std::size_t ThreadsOfProcess() {
  // A function-local static is initialised once, even when several threads call it first.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::size_t n = 0;
  // Each entry in /proc/self/task is one thread of this process. This iterator has no error code,
  // so it throws if the directory cannot be read.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string HttpAnswer::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

char ProcessStateLetter(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return '\0';
  // The state follows the command name, which may itself hold ") ".
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool ProcessAlive(int pid) {
  const char state = ProcessStateLetter(pid);
  return state != '\0' && state != 'Z';
}

std::size_t RunningChildren() {
  std::size_t count = 0;
  std::error_code ec;
  // With ec, an unreadable task directory gives a count of 0; a missing children file makes its
  // stream fail and adds nothing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) {
      if (ProcessAlive(child)) ++count;
    }
  }
  return count;
}

int StartInBackground(const std::string& bash_line) {
  // Only async-signal-safe calls in the child: the test may run threads.
  const pid_t pid = fork();
  if (pid == 0) {
    // A fork failure returns -1 unchanged. If exec fails, _exit(127) ends the child without
    // running exit handlers or the test runner in the copy.
    execl("/bin/bash", "bash", "-c", bash_line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

HttpConnection::HttpConnection(int port, std::chrono::milliseconds deadline)
    : fd_(ConnectLoopback(port)), deadline_(deadline) {}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The loop
    // resends whatever a partial send left.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Without a connection this is false, even for empty bytes.
  return fd_ >= 0;
}

bool HttpConnection::Fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // The deadline applies to each wait separately, not to a whole Read; a timeout and an error both
  // give false.
  if (poll(&p, 1, static_cast<int>(deadline_.count())) <= 0) return false;
  char buf[16384];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<HttpAnswer> HttpConnection::Read(bool head) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default body size limit.
  parser.body_limit(boost::none);
  // skip(true) tells the parser the answer has no body, whatever its Content-Length says.
  parser.skip(head);
  for (;;) {
    while (!pending_.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // Only the bytes the parser used are dropped; the bytes of a following answer stay for the
      // next Read.
      pending_.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return std::nullopt;
    }
    if (parser.is_done()) break;
    if (!Fill()) {
      // A close before any byte of an answer is no answer (the parser would
      // take the end of nothing for an empty answer).
      if (!parser.got_some()) return std::nullopt;
      // A body that ends with the connection.
      boost::beast::error_code ec;
      // put_eof completes a body whose end is the close of the connection.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
  }
  HttpAnswer answer;
  const auto& res = parser.get();
  answer.status = static_cast<int>(res.result_int());
  answer.body = res.body();
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Names are lowered for Header and Has; the multimap keeps every value of a repeated header.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers.emplace(std::move(name), std::string(field.value()));
  }
  return answer;
}

std::optional<HttpAnswer> HttpConnection::Request(const std::string& method, const std::string& target,
                                                  const std::string& extra_headers) {
  // For example, Request("GET", "/x") sends "GET /x HTTP/1.1\r\nHost: test\r\n\r\n".
  if (!Send(method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n")) return std::nullopt;
  return Read(method == "HEAD");
}

bool HttpConnection::ClosedByPeer() {
  // Reads until Fill fails, discarding what arrives, then uses a zero-timeout poll to tell a
  // readable socket (end or error) from one still open.
  while (Fill()) {
  }
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;  // the deadline passed with the connection open
  char c;
  // recv gives 0 on an orderly close and a negative value on an error; both count as closed.
  return recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
}

Stopped SignalAndReap(int pid, int sig, std::chrono::milliseconds bound) {
  Stopped stopped;
  const auto start = std::chrono::steady_clock::now();
  if (kill(pid, sig) != 0) ADD_FAILURE() << "kill " << pid << ": " << std::strerror(errno);
  // Each poll by WaitFor calls waitpid with WNOHANG; the status is stored only when the child is
  // reaped.
  stopped.ended = WaitFor([&] { return waitpid(pid, &stopped.status, WNOHANG) == pid; }, bound);
  // took is measured before any SIGKILL, so it is at most about the bound.
  stopped.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!stopped.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &stopped.status, 0);
  }
  return stopped;
}

std::optional<HttpAnswer> HttpGet(int port, const std::string& target) {
  // The connection closes when c goes out of scope after the answer is read.
  HttpConnection c(port);
  return c.Get(target);
}

}  // namespace testing_support
