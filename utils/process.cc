#include "utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "utils/fd.h"
#include "utils/logger.h"
#include "utils/process_guard.h"

extern char** environ;

namespace utils {
namespace {

// The process groups of the running children. The lock is never held while
// a child starts, so starts from several threads do not wait for each
// other; a start is counted from before the child exists until it is
// recorded, and a starter that finds the service stopping when it comes to
// record its child kills the child itself, so StopAll never misses one. A
// child leaves the registry after its group was killed and before it is
// reaped, so a group id is never signalled after it could be reused. The
// guard (utils/process_guard.h) lists the same groups, to end them when the
// service is gone.
class ChildRegistry {
 public:
  struct Start {
    bool allowed = false;
    ChildGuard::Slot* slot = nullptr;  // the guard's entry for the child, if any
  };
  // Whether a child may start, with the guard's entry it lists itself in.
  Start BeginStart() {
    std::lock_guard lock(mu_);
    Adopt();
    if (stopping_) return {};
    return {true, guard_.Take()};
  }
  // For a start that made no child, or whose child was ended before it
  // was recorded; before that child is reaped.
  void AbandonStart(ChildGuard::Slot* slot) {
    std::lock_guard lock(mu_);
    guard_.Give(slot);
  }
  // false: the service began stopping meanwhile, the child is not recorded.
  bool Record(pid_t pid, ChildGuard::Slot* slot) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    groups_.emplace(pid, slot);
    return true;
  }
  void Remove(pid_t pid) {
    std::lock_guard lock(mu_);
    const auto it = groups_.find(pid);
    if (it == groups_.end()) return;
    guard_.Give(it->second);
    groups_.erase(it);
  }
  void StopAll() {
    std::lock_guard lock(mu_);
    Adopt();
    stopping_ = true;
    for (const auto& [group, slot] : groups_) kill(-group, SIGKILL);
  }
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  bool Guard() {
    std::lock_guard lock(mu_);
    Adopt();
    return guard_.Ensure();
  }

 private:
  // In a process forked from the one that started the children listed,
  // they are not its own: it starts with none.
  void Adopt() {
    const pid_t self = getpid();
    if (owner_ == self) return;
    owner_ = self;
    groups_.clear();
  }

  std::mutex mu_;
  std::map<pid_t, ChildGuard::Slot*> groups_;
  ChildGuard guard_;
  pid_t owner_ = getpid();
  bool stopping_ = false;
};

// Never destroyed: threads that outlive main (the merge workers' keeper in
// a process that exits without stopping it) may still start or end a child
// while exit runs the destructors of statics.
ChildRegistry& Registry() {
  static ChildRegistry* registry = new ChildRegistry();
  return *registry;
}

// Waits for pid to end without reaping it.
void WaitEnded(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

Result<int> Reap(pid_t pid, const std::string& name) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {0, ErrnoError("wait", name, errno)};
  }
  return {status, {}};
}

// Puts fd at target for the exec, without close-on-exec.
bool MoveTo(int fd, int target) {
  if (fd == target) return fcntl(target, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// What the child of a start needs, made ready before it exists: between
// vfork and exec it shares the parent's memory and may only make system
// calls.
struct ExecPlan {
  char* const* argv;
  int in;
  int out;
  int err;
  int report;  // the start's error goes here as an errno value
  pid_t parent;
  ChildGuard::Slot* slot;  // where the child lists its group for the guard; may be null
};

[[noreturn]] void ExecInChild(const ExecPlan& plan) {
  auto fail = [&plan](int err) {
    (void)!write(plan.report, &err, sizeof err);
    _exit(127);
  };
  // A handler of the service must not run in the child before the exec;
  // SIGPIPE, which the service ignores, gets its default back.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    const bool handled = (sa.sa_flags & SA_SIGINFO) != 0 || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    if (!handled && sig != SIGPIPE) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
  // Tied to the starting thread; if the service is already gone, the tie
  // came too late and the child must not run.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (getppid() != plan.parent) _exit(127);
  // A group of its own, so the deadline ends everything the program started,
  // listed for the guard before the program can start anything.
  setpgid(0, 0);
  if (plan.slot != nullptr) plan.slot->store(getpid(), std::memory_order_relaxed);
  int in = plan.in;
  if (in < 0) {
    in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(errno);
  }
  if (!MoveTo(in, STDIN_FILENO) || !MoveTo(plan.out, STDOUT_FILENO) || !MoveTo(plan.err, STDERR_FILENO)) {
    fail(errno);
  }
  // Descriptors of the service (listening sockets, log files) must not leak
  // into children, whether or not their owners set close-on-exec; the report
  // pipe stays open up to the exec.
  int report = plan.report;
  if (report != STDERR_FILENO + 1) {
    if (dup3(report, STDERR_FILENO + 1, O_CLOEXEC) < 0) fail(errno);
    report = STDERR_FILENO + 1;
  }
  if (close_range(STDERR_FILENO + 2, ~0U, 0) != 0) fail(errno);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  execvp(plan.argv[0], plan.argv);
  const int err = errno;
  (void)!write(report, &err, sizeof err);
  _exit(127);
}

}  // namespace

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "unknown wait status " + std::to_string(status);
}

std::string DeadlineText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

Result<pid_t> StartChild(const std::vector<std::string>& argv, const ChildStreams& streams,
                         std::chrono::milliseconds start_deadline) {
  if (argv.empty()) return {0, Error("exec: no command")};
  const std::string& name = argv[0];
  if (Registry().Stopping()) return {0, Error("the service is stopping")};
  Fd report_read;
  Fd report_write;
  if (!OpenPipe(&report_read, &report_write, O_CLOEXEC)) return {0, ErrnoError("pipe", name, errno)};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto [allowed, slot] = Registry().BeginStart();
  if (!allowed) return {0, Error("the service is stopping")};
  const ExecPlan plan{args.data(), streams.in, streams.out, streams.err, report_write.get(), getpid(), slot};

  // No signal is handled between vfork and exec: the child sets its own
  // mask before the exec.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // vfork: the calling thread alone waits for the exec, however large the
  // service's memory; the child copies nothing, so no lock another thread
  // held can reach it. Under user-mode emulation it may be a plain fork
  // that does not wait for the exec.
  const pid_t child = vfork();
  if (child == 0) ExecInChild(plan);
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.Reset();
  if (child < 0) {
    Registry().AbandonStart(slot);
    return {0, ErrnoError("fork", name, fork_err)};
  }
  // The child sets its group itself; setting it from here too closes the
  // window where spawning did not wait for the child. After the exec this
  // fails harmlessly: the group is set.
  setpgid(child, child);
  if (!Registry().Record(child, slot)) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    WaitEnded(child);
    Registry().AbandonStart(slot);
    static_cast<void>(Reap(child, name));  // killed here: how it ended says nothing
    return {0, Error("the service is stopping")};
  }
  // The report pipe ends at the exec, or brings the reason it failed.
  int exec_err = 0;
  std::size_t got = 0;
  pollfd p{report_read.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + start_deadline;
  while (got < sizeof exec_err) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      static_cast<void>(EndChild(child, name));  // the failure to start is the error
      return {
          0, Error(name + ": did not start within " + DeadlineText(start_deadline) + ", its process group was killed")};
    }
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t r = read(report_read.get(), reinterpret_cast<char*>(&exec_err) + got, sizeof exec_err - got);
    if (r == 0) break;
    if (r < 0 && errno != EINTR) break;
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  if (got == sizeof exec_err) {
    static_cast<void>(EndChild(child, name));  // the exec error is the error
    return {0, Error("exec: \"" + name + "\": " + ErrnoText(exec_err))};
  }
  return {child, {}};
}

Result<int> EndChild(pid_t pid, const std::string& name) {
  // Until it is reaped the child is a zombie at most, so its id still names
  // this group.
  kill(-pid, SIGKILL);
  // A child that has not yet made its group gets the signal itself.
  kill(pid, SIGKILL);
  WaitEnded(pid);
  Registry().Remove(pid);
  return Reap(pid, name);
}

namespace {

// One pipe being read: up to cap bytes kept in *into, the rest dropped.
struct Stream {
  Fd fd;
  std::string* into = nullptr;
  std::size_t cap = 0;
  std::size_t total = 0;  // bytes read, kept or not
  const std::function<void(std::string_view)>* on_line = nullptr;
  std::string line;  // the line not yet ended, up to cap bytes
  std::size_t line_total = 0;

  void Take(const char* data, std::size_t n) {
    total += n;
    const std::size_t room = cap > into->size() ? cap - into->size() : 0;
    into->append(data, std::min(room, n));
    if (on_line == nullptr) return;
    std::string_view rest(data, n);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view part = rest.substr(0, end);
      line_total += part.size();
      line.append(part.substr(0, cap > line.size() ? cap - line.size() : 0));
      if (end == std::string_view::npos) break;
      EndLine();
      rest.remove_prefix(end + 1);
    }
  }
  void EndLine() {
    (*on_line)(line);
    if (line_total > line.size()) {
      GetLogger().Warn("msg", "a line of program output was cut to " + std::to_string(line.size()) + " of " +
                                  std::to_string(line_total) + " bytes");
    }
    line.clear();
    line_total = 0;
  }
  void Finish() {
    if (on_line != nullptr && line_total > 0) EndLine();
  }
};

// Reads the child's streams until they end and the child has ended, or
// until the deadline; then kills the child's process group, and reaps the
// child. pid leads its own group and is registered. The error says how the
// child ended when that was not a zero exit.
Error Collect(pid_t pid, const std::string& name, std::vector<Stream>& streams,
              std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds shown_deadline) {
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
    const bool streams_open =
        std::any_of(streams.begin(), streams.end(), [](const Stream& s) { return s.fd.get() >= 0; });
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
          s.Take(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          s.fd.Reset();
        }
      }
    }
  }
  for (auto& s : streams) {
    s.Finish();
    if (s.total > s.into->size()) {
      GetLogger().Warn("msg", name + ": output cut to " + std::to_string(s.into->size()) + " of " +
                                  std::to_string(s.total) + " bytes");
    }
  }
  auto [status, wait_err] = EndChild(pid, name);
  if (wait_err) return wait_err;
  if (timed_out) {
    return Error(name + ": did not end within " + DeadlineText(shown_deadline) + ", its process group was killed");
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return Error(WaitStatusText(status));
  return {};
}

class SpawnRunner : public CommandRunner {
 public:
  Result<std::string> Run(const std::vector<std::string>& argv) override { return RunWith(argv, RunOptions{}); }

  Result<std::string> RunWith(const std::vector<std::string>& argv, const RunOptions& options) override {
    Result<std::string> result;
    if (argv.empty()) {
      result.error = Error("exec: no command");
      return result;
    }
    Fd read_end;
    Fd write_end;
    Fd err_read;
    Fd err_write;
    if (!OpenPipe(&read_end, &write_end, O_CLOEXEC) ||
        (options.error_output != nullptr && !OpenPipe(&err_read, &err_write, O_CLOEXEC))) {
      result.error = ErrnoError("pipe", argv[0], errno);
      return result;
    }
    const auto started_at = std::chrono::steady_clock::now();
    auto [pid, start_err] = StartChild(
        argv, {-1, write_end.get(), err_write.get() >= 0 ? err_write.get() : write_end.get()}, options.deadline);
    write_end.Reset();
    err_write.Reset();
    if (start_err) {
      result.error = std::move(start_err);
      return result;
    }
    std::vector<Stream> streams(options.error_output != nullptr ? 2 : 1);
    streams[0].fd = std::move(read_end);
    streams[0].into = &result.value;
    streams[0].cap = options.output_cap;
    streams[0].on_line = options.on_line ? &options.on_line : nullptr;
    if (options.error_output != nullptr) {
      options.error_output->clear();
      streams[1].fd = std::move(err_read);
      streams[1].into = options.error_output;
      streams[1].cap = options.output_cap;
    }
    // The time the start took counts against the deadline.
    result.error = Collect(pid, argv[0], streams, started_at + options.deadline, options.deadline);
    return result;
  }
};

}  // namespace

Result<std::string> CommandRunner::RunWith(const std::vector<std::string>& argv, const RunOptions& options) {
  auto result = Run(argv);
  if (options.on_line) {
    std::string_view rest(result.value);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      options.on_line(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return result;
}

void StopChildren() { Registry().StopAll(); }
bool ChildrenStopped() { return Registry().Stopping(); }
bool GuardChildren() { return Registry().Guard(); }

CommandRunner& SystemRunner() {
  static SpawnRunner runner;
  return runner;
}

}  // namespace utils
