#include "utils/process_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace utils {
namespace {

static_assert(sizeof(ChildGuard::Slot) == sizeof(pid_t) && ChildGuard::Slot::is_always_lock_free,
              "the guard reads the table as plain process ids");

constexpr std::size_t kTableBytes = ChildGuard::kSlots * sizeof(ChildGuard::Slot);

// The guard and the process that makes it are copies of a process that may
// run many threads, so they make system calls only, through syscall(),
// which no sanitizer intercepts: no lock, no allocation, no library state,
// and no sanitizer instrumentation that could reach the runtime's locks.
#define HALVARD_GUARD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// Closes every descriptor but keep.
HALVARD_GUARD_CODE void CloseAllBut(int keep) {
  if (keep > 0 && syscall(SYS_close_range, 0U, static_cast<unsigned>(keep - 1), 0U) != 0) keep = -1;
  if (keep >= 0 && syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
  // Kernels before 5.9 have no close_range: one by one, up to the limit.
  struct {
    uint64_t cur;
    uint64_t max;
  } limit{1024, 1024};
  syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit);
  const uint64_t end = limit.cur < 65536 ? limit.cur : 65536;
  for (uint64_t fd = 0; fd < end; ++fd) {
    if (static_cast<int>(fd) != keep) syscall(SYS_close, static_cast<int>(fd));
  }
}

[[noreturn]] HALVARD_GUARD_CODE void RunGuard(int alive, const volatile pid_t* slots) {
  // Stop signals sent to the service's group or session, or a terminal's,
  // must not end the guard before the service.
  const uint64_t all = ~uint64_t{0};
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  syscall(SYS_setsid);
  syscall(SYS_prctl, PR_SET_NAME, "halvard-guard", 0, 0, 0);
  syscall(SYS_chdir, "/");
  CloseAllBut(alive);
  // Nothing is ever written to the pipe: it ends when the service has ended.
  char byte;
  while (syscall(SYS_read, alive, &byte, 1) < 0 && errno == EINTR) {
  }
  for (std::size_t i = 0; i < ChildGuard::kSlots; ++i) {
    const pid_t group = slots[i];
    if (group > 0) syscall(SYS_kill, -group, SIGKILL);
  }
  syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Makes the guard through a parent of its own, which ends at once so that
// the guard leaves the service's process tree; answers that parent's pid
// (to reap), or -1. Everything the copies run is in this function and
// RunGuard.
HALVARD_GUARD_CODE long ForkGuard(int alive, const volatile pid_t* slots) {
  const long parent = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (parent != 0) return parent;
  if (syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) == 0) RunGuard(alive, slots);
  syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace

bool ChildGuard::Ensure() {
  const pid_t self = getpid();
  if (owner_ != self) {
    // A process forked from the one that made the table and the guard: both
    // are that process's. Unmapping the table here leaves it theirs.
    if (slots_ != nullptr) munmap(slots_, kTableBytes);
    slots_ = nullptr;
    alive_.Reset();
    free_.clear();
    owner_ = 0;
    void* table = mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED) return false;
    slots_ = static_cast<Slot*>(table);  // zero-filled: no entry listed
    for (std::size_t i = kSlots; i > 0; --i) free_.push_back(i - 1);
    owner_ = self;
  } else if (alive_.valid()) {
    // The guard ended (killed): the write end reports the error.
    pollfd p{alive_.get(), 0, 0};
    if (poll(&p, 1, 0) == 0) return true;
    alive_.Reset();
  }
  // The new guard reads the same table.
  Fd read_end;
  Fd write_end;
  if (!OpenPipe(&read_end, &write_end, O_CLOEXEC)) return false;
  const long parent = ForkGuard(read_end.get(), reinterpret_cast<const volatile pid_t*>(slots_));
  if (parent < 0) return false;
  read_end.Reset();
  while (waitpid(static_cast<pid_t>(parent), nullptr, 0) < 0 && errno == EINTR) {
  }
  alive_ = std::move(write_end);
  return true;
}

ChildGuard::Slot* ChildGuard::Take() {
  if (!Ensure() || free_.empty()) return nullptr;
  const std::size_t i = free_.back();
  free_.pop_back();
  return &slots_[i];
}

void ChildGuard::Give(Slot* slot) {
  if (slot == nullptr) return;
  slot->store(0, std::memory_order_relaxed);
  free_.push_back(static_cast<std::size_t>(slot - slots_));
}

}  // namespace utils
