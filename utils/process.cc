#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "utils/file.h"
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
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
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

// The process groups of the running children. A child is added while it
// starts (under the lock, so StopChildren never misses one) and removed
// after its group was killed and before it is reaped, so a group id is
// never signalled after it could be reused.
class ChildRegistry {
 public:
  // Runs start() under the lock and records the pid it answers (>0);
  // refuses once the service is stopping.
  Result<pid_t> Start(const std::function<Result<pid_t>()>& start) {
    std::lock_guard lock(mu_);
    if (stopping_) return {0, Error("the service is stopping")};
    auto started = start();
    if (started.ok()) groups_.insert(started.value);
    return started;
  }
  void Remove(pid_t pid) {
    std::lock_guard lock(mu_);
    groups_.erase(pid);
  }
  void StopAll() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const pid_t group : groups_) kill(-group, SIGKILL);
  }
  void Allow() {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return groups_.size();
  }

 private:
  std::mutex mu_;
  std::set<pid_t> groups_;
  bool stopping_ = false;
};

ChildRegistry& Registry() {
  static ChildRegistry registry;
  return registry;
}

std::string DeadlineText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// One pipe being read: up to cap bytes kept in *into, the rest dropped.
struct Stream {
  Fd fd;
  std::string* into = nullptr;
  std::size_t cap = 0;
};

// Ends a registered child: kills its group, whatever is left of it (the
// child at a deadline, or helpers it left behind holding its output), then
// reaps the child and answers its wait status. Until it is reaped the child
// is a zombie at most, so its id still names this group; it leaves the
// registry before the reap, so a stop never signals a reused id.
Result<int> EndGroup(pid_t pid, const std::string& name) {
  kill(-pid, SIGKILL);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  Registry().Remove(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {0, ErrnoError("wait", name, errno)};
  }
  return {status, {}};
}

// Reads the child's streams until they end and the child has ended, or
// until the deadline; then kills the child's process group, and reaps the
// child. pid leads its own group and is registered. The error says how the
// child ended when that was not a zero exit.
Error Collect(pid_t pid, const std::string& name, std::vector<Stream>& streams, const RunOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  // Through syscall(): the i386 C library the gateway builds against has no
  // wrapper. Kernels without it answer -1, and the loop polls instead.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  bool timed_out = false;
  char buf[16384];
  auto child_ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  while (true) {
    std::vector<pollfd> fds;
    for (const auto& s : streams) {
      if (s.fd.get() >= 0) fds.push_back({s.fd.get(), POLLIN, 0});
    }
    if (!exited && pidfd.get() >= 0) fds.push_back({pidfd.get(), POLLIN, 0});
    if (!exited && pidfd.get() < 0) exited = child_ended();
    const bool streams_open = std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return s.fd.get() >= 0; });
    if (exited && !streams_open) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Without a process descriptor the child's end is looked for every tick.
    if (pidfd.get() < 0 && !exited) wait = std::min(wait, std::chrono::milliseconds(20));
    const int n = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == pidfd.get()) {
        exited = true;
        continue;
      }
      for (auto& s : streams) {
        if (s.fd.get() != p.fd) continue;
        const ssize_t got = read(p.fd, buf, sizeof buf);
        if (got > 0) {
          const std::size_t room = s.cap > s.into->size() ? s.cap - s.into->size() : 0;
          s.into->append(buf, std::min(room, static_cast<std::size_t>(got)));
        } else if (got == 0 || errno != EINTR) {
          s.fd.Reset();
        }
      }
    }
  }
  auto [status, wait_err] = EndGroup(pid, name);
  if (wait_err) return wait_err;
  if (timed_out) {
    return Error(name + ": did not end within " + DeadlineText(options.deadline) + ", its process group was killed");
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return Error(ExitError(status));
  return {};
}

class PosixSpawnRunner : public CommandRunner {
 public:
  Result<std::string> Run(const std::vector<std::string>& argv) override { return RunWith(argv, RunOptions{}); }

  Result<std::string> RunWith(const std::vector<std::string>& argv, const RunOptions& options) override {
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
    Fd err_read;
    Fd err_write;
    if (options.error_output != nullptr) {
      if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = ErrnoError("pipe", argv[0], errno);
        return result;
      }
      err_read = Fd(fds[0]);
      err_write = Fd(fds[1]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get() >= 0 ? err_write.get() : write_end.get(),
                                     STDERR_FILENO);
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
    // A group of its own, so the deadline ends everything the program started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    auto [pid, start_err] = Registry().Start([&]() -> Result<pid_t> {
      pid_t child = 0;
      const int rc = posix_spawnp(&child, args[0], &actions, &attr, args.data(), environ);
      if (rc != 0) return {0, Error("exec: \"" + argv[0] + "\": " + ErrnoText(rc))};
      // The child sets its group itself, but where spawning does not wait
      // for the exec (as under user-mode emulation) the group could still be
      // missing when a stop signals it; setting it from here too closes that
      // window. After the exec this fails harmlessly: the group is set.
      setpgid(child, child);
      return {child, {}};
    });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    write_end.Reset();
    err_write.Reset();
    if (start_err) {
      result.error = std::move(start_err);
      return result;
    }
    std::vector<Stream> streams;
    streams.push_back({std::move(read_end), &result.value, options.output_cap});
    if (options.error_output != nullptr) {
      options.error_output->clear();
      streams.push_back({std::move(err_read), options.error_output, options.output_cap});
    }
    result.error = Collect(pid, argv[0], streams, options);
    return result;
  }
};

}  // namespace

namespace {

// Blocking I/O of the child's side of a worker; false at end or failure.
bool ReadExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, out, n);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void ServeInChild(int in, int out, const ForkedWorker::Serve& serve,
                               const std::function<void()>& prepare) {
  while (true) {
    if (prepare) prepare();
    uint64_t len = 0;
    if (!ReadExactly(in, reinterpret_cast<char*>(&len), sizeof len)) _exit(0);
    std::string request(len, '\0');
    if (!ReadExactly(in, request.data(), request.size())) _exit(0);
    const std::string reply = serve(request);
    const uint64_t reply_len = reply.size();
    std::string frame(reinterpret_cast<const char*>(&reply_len), sizeof reply_len);
    frame += reply;
    if (!WriteAll(out, frame)) _exit(0);
  }
}

}  // namespace

Result<std::unique_ptr<ForkedWorker>> ForkedWorker::Start(std::string name, const Serve& serve,
                                                          const std::function<void()>& prepare) {
  int down[2];
  int up[2];
  if (pipe2(down, O_CLOEXEC) != 0) return {nullptr, ErrnoError("pipe", name, errno)};
  if (pipe2(up, O_CLOEXEC) != 0) {
    const int err = errno;
    close(down[0]);
    close(down[1]);
    return {nullptr, ErrnoError("pipe", name, err)};
  }
  auto [pid, start_err] = Registry().Start([&]() -> Result<pid_t> {
    const pid_t child = fork();
    if (child < 0) return {0, ErrnoError("fork", name, errno)};
    if (child == 0) {
      setpgid(0, 0);
      // Only its own pipes stay open: the service's sockets and files must
      // not be held by the child.
      if (dup2(down[0], STDIN_FILENO) < 0 || dup2(up[1], STDOUT_FILENO) < 0) _exit(127);
      close_range(STDERR_FILENO + 1, ~0U, 0);
      ServeInChild(STDIN_FILENO, STDOUT_FILENO, serve, prepare);
    }
    // Set here too, so the group exists before anyone may signal it.
    setpgid(child, child);
    return {child, {}};
  });
  close(down[0]);
  close(up[1]);
  if (start_err) {
    close(down[1]);
    close(up[0]);
    return {nullptr, std::move(start_err)};
  }
  fcntl(down[1], F_SETFL, O_NONBLOCK);
  fcntl(up[0], F_SETFL, O_NONBLOCK);
  return {std::unique_ptr<ForkedWorker>(new ForkedWorker(std::move(name), pid, down[1], up[0])), {}};
}

ForkedWorker::ForkedWorker(std::string name, int pid, int to_child, int from_child)
    : name_(std::move(name)), pid_(pid), to_child_(to_child), from_child_(from_child) {}

ForkedWorker::~ForkedWorker() {
  close(to_child_);
  close(from_child_);
  // The child is killed here, so how it ended says nothing.
  EndGroup(pid_, name_);
}

Result<std::string> ForkedWorker::Call(std::string_view request, std::chrono::milliseconds deadline,
                                       std::size_t cap) {
  Result<std::string> result;
  child_gone_ = broken_;
  if (broken_) {
    result.error = Error(name_ + ": ended without an answer");
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  const uint64_t len = request.size();
  std::string out(reinterpret_cast<const char*>(&len), sizeof len);
  out.append(request);
  std::size_t sent = 0;
  std::string in;
  uint64_t want = 0;
  bool have_len = false;
  char buf[65536];
  while (true) {
    if (have_len && in.size() >= want) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      broken_ = true;
      // The child is ended now, not when the worker goes away.
      kill(-pid_, SIGKILL);
      result.error = Error(name_ + ": did not end within " + DeadlineText(deadline) +
                           ", its process group was killed");
      return result;
    }
    pollfd fds[2] = {{from_child_, POLLIN, 0}, {to_child_, POLLOUT, 0}};
    const nfds_t count = sent < out.size() ? 2 : 1;
    const int n = poll(fds, count, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (count == 2 && fds[1].revents != 0) {
      const ssize_t w = write(to_child_, out.data() + sent, out.size() - sent);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        child_gone_ = true;
        break;
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t got = read(from_child_, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        child_gone_ = true;
        break;
      }
      if (got > 0) {
        in.append(buf, static_cast<std::size_t>(got));
        if (!have_len && in.size() >= sizeof want) {
          std::memcpy(&want, in.data(), sizeof want);
          in.erase(0, sizeof want);
          have_len = true;
          if (want > cap) {
            // The rest of the answer is never read, so the child cannot
            // serve another request.
            broken_ = true;
            kill(-pid_, SIGKILL);
            result.error = Error(name_ + ": answered " + std::to_string(want) + " bytes, more than the " +
                                 std::to_string(cap) + " allowed");
            return result;
          }
        }
      }
    }
  }
  if (!have_len || in.size() < want) {
    broken_ = true;
    kill(-pid_, SIGKILL);
    result.error = Error(name_ + ": ended without an answer");
    return result;
  }
  result.value = std::move(in);
  return result;
}

void StopChildren() { Registry().StopAll(); }
void AllowChildrenForTest() { Registry().Allow(); }
std::size_t RunningChildren() { return Registry().Size(); }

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
