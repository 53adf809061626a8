/*
 * Closes descriptors for Fd and fills a pair of Fd from one pipe2 call.
 */
#include "utils/fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace utils {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool OpenPipe(Fd* read_end, Fd* write_end, int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return false;
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  return true;
}

}  // namespace utils
