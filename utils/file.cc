#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace utils {

FileContent ReadWholeFile(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, ErrnoError("open", path, errno), false};
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string out;
  struct stat st{};
  // The size is only a hint; a 32-bit host cannot hold every file size.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) < out.max_size()) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) return {std::move(out), {}, true};
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      return {std::move(out), ErrnoError("read", path, errno), true};
    }
  }
}

Error WriteFile(const std::string& path, std::string_view data) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", path, errno);
  const bool written = WriteAll(fd, data);
  const int write_errno = errno;
  // close is not retried after EINTR: the descriptor is gone either way.
  const bool closed = ::close(fd) == 0;
  if (!written) return ErrnoError("write", path, write_errno);
  if (!closed) return ErrnoError("close", path, errno);
  return {};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace utils
