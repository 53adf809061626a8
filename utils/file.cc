#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "utils/fd.h"
#include "utils/strings.h"

namespace utils {
namespace {

struct UniqueFile {
  int fd = -1;
  std::string path;
  int error = 0;
};

// Creates target + ".tmp" + six random letters, exclusively, with mode
// (mkstemp would make it 0600 and need the umask read back).
UniqueFile OpenUniqueBeside(const std::string& target, mode_t mode) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string tmp = target + ".tmp";
    for (int k = 0; k < 6; ++k) tmp.push_back(kLetters[pick(random)]);
    int fd;
    do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return {fd, std::move(tmp), 0};
    if (errno != EEXIST) return {-1, {}, errno};
  }
  return {-1, {}, EEXIST};
}

}  // namespace

Result<std::string> ResolveSymlinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit on links followed
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {current, {}};
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return {{}, ErrnoError("readlink", current, errno)};
    if (static_cast<size_t>(n) >= buf.size()) return {{}, ErrnoError("readlink", current, ENAMETOOLONG)};
    std::string link(buf.data(), static_cast<size_t>(n));
    if (!link.starts_with("/")) {
      const size_t slash = current.rfind('/');
      link = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + link;
    }
    current = std::move(link);
  }
  return {{}, ErrnoError("open", path, ELOOP)};
}

FileContent ReadWholeFile(const std::string& path, std::optional<std::size_t> cap) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, ErrnoError("open", path, errno), false};
  const Fd owner(fd);
  const auto too_large = [&](std::string size) {
    if (!size.empty()) size += " bytes, ";
    return FileContent{
        {}, Error("read " + path + ": " + size + "more than the " + std::to_string(*cap) + " bytes allowed"), true};
  };
  std::string out;
  struct stat st {};
  // The size of the open file, so one replaced meanwhile cannot slip past the
  // cap. Otherwise only a hint: a 32-bit host cannot hold every file size.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (cap && size > *cap) return too_large(std::to_string(size));
    if (size < out.max_size()) out.reserve(static_cast<size_t>(size));
  }
  char buf[16384];
  for (;;) {
    // With a cap, one byte past it tells a file that grew.
    size_t want = sizeof buf;
    if (cap && *cap - out.size() < want) want = *cap - out.size() + 1;
    const ssize_t got = ::read(fd, buf, want);
    if (got == 0) return {std::move(out), {}, true};
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
      if (cap && out.size() > *cap) return too_large("");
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

Result<std::string> ReadJsonFile(const std::string& path, std::optional<std::size_t> cap) {
  auto [text, err, opened] = ReadWholeFile(path, cap);
  if (err) {
    PrintLine(err.message());
    return {{}, std::move(err)};
  }
  return {std::move(text), {}};
}

Error ReplaceFile(const std::string& path, std::string_view data, mode_t new_file_mode) {
  // An operator's symlink stays a symlink: the new content replaces the file
  // it points to, beside that file.
  auto [target, target_err] = ResolveSymlinks(path);
  if (target_err) return target_err;
  struct stat old {};
  const bool existed = ::lstat(target.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return WriteFile(path, data);

  // A fresh name every time, so a leftover of any kind (even a directory)
  // never stands in the way, and two writers never share a file.
  auto [fd, tmp, open_errno] = OpenUniqueBeside(target, new_file_mode);
  if (fd < 0) return ErrnoError("open", path, open_errno);
  int err = 0;
  // The owner is kept where the process may set it, before the mode: a
  // change of owner may clear set-id bits.
  if (existed) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)!::fchown(fd, old.st_uid, old.st_gid);
    if (::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0 && !(WriteAll(fd, data) && ::fsync(fd) == 0)) err = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return ErrnoError("write", path, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename", path, err);
  }
  return {};
}

}  // namespace utils
