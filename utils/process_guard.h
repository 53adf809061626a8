#pragma once

// What ends the process groups of the service's children when the service
// is gone in a way it could not handle (SIGKILL, a crash, the OOM killer).
// The kernel ends each child itself then (PR_SET_PDEATHSIG), but not what
// the child started: the members of a `bash -c` pipeline, a helper a client
// left running. The guard is one small process per service, a copy of the
// service made when it starts (or at its first child start; no program is
// run), that waits for the service's end and then kills every process group
// still listed in a table the two share. The service lists a child's group before the child
// runs its program (the child writes its own entry) and unlists it before
// reaping the child, so a listed group id always names one of the service's
// children's groups, never an id reused since.
//
// The guard leaves the service's process tree at once (its parent ends
// right after making it), takes a session of its own, blocks every signal
// it can, and holds no descriptor but the pipe that tells it the service is
// gone. Nothing it does can hold the service: the service never waits for
// it and only checks, at each start, that it still runs (and makes another
// when it does not). It keeps the pages of the service as they were when it
// was made, which is first thing at start-up, when the service is small.
//
// Used by the process runner (utils/process.cc) under its own lock; not
// thread-safe by itself.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "utils/fd.h"

namespace utils {

class ChildGuard {
 public:
  // Children listed at once; one started past it runs unlisted (the kernel
  // still ends it with the service, but not what it started).
  static constexpr std::size_t kSlots = 4096;
  using Slot = std::atomic<pid_t>;

  ChildGuard() = default;
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // A free entry for a child about to start (the child stores its pid in
  // it), after making sure a guard watches this process: a new one for a
  // process forked from the one that made the guard, or when the guard has
  // ended. nullptr when no guard can be made or every entry is taken.
  Slot* Take();
  // Unlists the entry's group and frees the entry.
  void Give(Slot* slot);
  // Whether a guard watches this process, making one when none does.
  bool Ensure();

 private:
  Slot* slots_ = nullptr;  // kSlots entries, in memory shared with the guard
  std::vector<std::size_t> free_;
  pid_t owner_ = 0;  // the process the table and the guard belong to
  Fd alive_;         // its pipe's read end is the guard's: ends with this process
};

}  // namespace utils
