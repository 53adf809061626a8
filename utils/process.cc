#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/logger.h"

extern char** environ;

namespace utils {
namespace {

// Closes a descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string ExitError(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

class PosixSpawnRunner : public CommandRunner {
 public:
  Result<std::string> Run(const std::vector<std::string>& argv) override {
    Result<std::string> result;
    if (argv.empty()) {
      result.error = Error("exec: no command");
      return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.error = ErrnoError("pipe", argv[0], errno);
      return result;
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    // Descriptors of the service (listening sockets, log files) must not leak
    // into children, whether or not their owners set close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    write_end.Reset();
    if (rc != 0) {
      result.error = Error("exec: \"" + argv[0] + "\": " + ErrnoText(rc));
      return result;
    }

    char buf[8192];
    while (true) {
      const ssize_t n = read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        result.value.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        result.error = ErrnoError("wait", argv[0], errno);
        return result;
      }
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result.error = Error(ExitError(status));
    return result;
  }
};

}  // namespace

CommandRunner& SystemRunner() {
  static PosixSpawnRunner runner;
  return runner;
}

Result<std::string> ExecBashCmd(const std::string& cmd, CommandRunner& runner) {
  auto logger = GetLogger();
  logger.Debug("msg", "executing command: " + RedactCredentials(cmd));
  return runner.Run({"bash", "-c", cmd});
}

std::string RedactCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const size_t authority = scheme + 3;
    out.append(text.substr(pos, authority - pos));
    // The user information ends at the last "@" before the host part ends.
    size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\t' &&
           text[end] != '\n' && text[end] != '"' && text[end] != '\'' && text[end] != '?' &&
           text[end] != '#') {
      ++end;
    }
    const size_t at = text.substr(authority, end - authority).rfind('@');
    pos = at == std::string_view::npos ? authority : authority + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace utils
