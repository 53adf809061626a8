#pragma once

// One owner for a file descriptor: the descriptor is closed when its Fd goes
// away or is given another, so no path out of a function leaks one. The one
// descriptor type of the code; a raw int stays only where a descriptor is
// borrowed (a poll entry, a system call's argument).

#include <utility>

namespace utils {

class Fd {
 public:
  Fd() = default;
  // Takes fd over; -1 holds nothing.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what it holds (close is not retried after EINTR: the descriptor
  // is gone either way) and takes fd over.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A new pipe: *read_end and *write_end take its ends, opened with flags
// (pipe2's: O_CLOEXEC, O_NONBLOCK). False with errno set on failure, when
// neither is changed.
bool OpenPipe(Fd* read_end, Fd* write_end, int flags);

}  // namespace utils
