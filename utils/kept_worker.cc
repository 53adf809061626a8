#include "utils/kept_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "utils/fd.h"
#include "utils/process.h"

namespace utils {
namespace {

// The part of pieces not yet written, as at most kMaxPieces iovecs.
class PendingWrite {
 public:
  PendingWrite(const uint64_t* header, const std::vector<std::string_view>& pieces) {
    parts_.push_back({header, sizeof *header});
    for (const auto piece : pieces) {
      if (!piece.empty()) parts_.push_back({piece.data(), piece.size()});
    }
  }
  bool done() const { return next_ == parts_.size(); }
  // One writev of what is left; the result of writev.
  ssize_t WriteTo(int fd) {
    iovec iov[kMaxPieces];
    int count = 0;
    for (std::size_t i = next_; i < parts_.size() && count < kMaxPieces; ++i, ++count) {
      const std::size_t skip = i == next_ ? offset_ : 0;
      iov[count].iov_base = const_cast<char*>(static_cast<const char*>(parts_[i].data) + skip);
      iov[count].iov_len = parts_[i].size - skip;
    }
    const ssize_t w = writev(fd, iov, count);
    if (w > 0) Advance(static_cast<std::size_t>(w));
    return w;
  }

 private:
  static constexpr int kMaxPieces = 16;
  struct Part {
    const void* data;
    std::size_t size;
  };
  void Advance(std::size_t n) {
    while (n > 0) {
      const std::size_t left = parts_[next_].size - offset_;
      if (n < left) {
        offset_ += n;
        return;
      }
      n -= left;
      ++next_;
      offset_ = 0;
    }
  }
  std::vector<Part> parts_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// Blocking read of exactly n bytes; false at end or failure.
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

}  // namespace

Result<std::unique_ptr<KeptWorker>> KeptWorker::Start(std::string name, const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds start_deadline) {
  Fd down_read;
  Fd down_write;
  Fd up_read;
  Fd up_write;
  Fd err_read;
  Fd err_write;
  // The worker's standard error is a pipe of its own, never the service's:
  // what it writes there (the loader's complaint, an interpreter's fatal
  // error) comes back in the errors that tell how it ended. Non-blocking
  // on the worker's side too, so a worker never waits to write it.
  if (!OpenPipe(&down_read, &down_write, O_CLOEXEC) || !OpenPipe(&up_read, &up_write, O_CLOEXEC) ||
      !OpenPipe(&err_read, &err_write, O_CLOEXEC | O_NONBLOCK)) {
    return {nullptr, ErrnoError("pipe", name, errno)};
  }
  auto [pid, start_err] = StartChild(argv, {down_read.get(), up_write.get(), err_write.get()}, start_deadline);
  if (start_err) return {nullptr, std::move(start_err)};
  fcntl(down_write.get(), F_SETFL, O_NONBLOCK);
  fcntl(up_read.get(), F_SETFL, O_NONBLOCK);
  std::unique_ptr<KeptWorker> worker(
      new KeptWorker(std::move(name), pid, std::move(down_write), std::move(up_read), std::move(err_read)));
  up_write.Reset();
  err_write.Reset();
  if (Error not_ready = worker->AwaitReady(start_deadline)) return {nullptr, std::move(not_ready)};
  return {std::move(worker), {}};
}

KeptWorker::KeptWorker(std::string name, pid_t pid, Fd to_child, Fd from_child, Fd errors)
    : name_(std::move(name)),
      pid_(pid),
      to_child_(std::move(to_child)),
      from_child_(std::move(from_child)),
      errors_(std::move(errors)) {}

KeptWorker::~KeptWorker() {
  // The child is killed here, so how it ended says nothing.
  if (!ended_) static_cast<void>(End());
}

Error KeptWorker::AwaitReady(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  uint64_t len = 0;
  std::size_t got = 0;
  while (got < sizeof len) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      static_cast<void>(End());  // the missed start is the error
      return Error(name_ + ": did not start within " + DeadlineText(deadline) + ", its process group was killed");
    }
    pollfd p{from_child_.get(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t r = read(from_child_.get(), reinterpret_cast<char*>(&len) + got, sizeof len - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  if (got == sizeof len && len == 0) return {};
  return Error(name_ + ": ended before it was ready: " + End());
}

std::string KeptWorker::End() {
  ended_ = true;
  broken_ = true;
  to_child_.Reset();
  from_child_.Reset();
  auto [status, wait_err] = EndChild(pid_, name_);
  std::string how = wait_err ? wait_err.message() : WaitStatusText(status);
  const std::string errors = ErrorOutput();
  if (!errors.empty()) how += ": " + errors;
  return how;
}

std::string KeptWorker::ErrorOutput() {
  std::string kept;
  char buf[4096];
  // What a full pipe holds at most; a worker that writes more loses it.
  for (std::size_t total = 0; total < (std::size_t{1} << 20);) {
    const ssize_t r = read(errors_.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    total += static_cast<std::size_t>(r);
    kept.append(buf, std::min(static_cast<std::size_t>(r), kErrorOutputCap - std::min(kErrorOutputCap, kept.size())));
  }
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r' || kept.back() == ' ')) kept.pop_back();
  return kept;
}

Result<std::string> KeptWorker::Call(const std::vector<std::string_view>& request, std::chrono::milliseconds deadline,
                                     std::size_t cap) {
  Result<std::string> result;
  child_gone_ = broken_;
  auto fail = [&](std::string why) {
    broken_ = true;
    // The child is ended now, not when the worker goes away (an ended one
    // is reaped, and its id may name another process by now).
    if (!ended_) kill(-pid_, SIGKILL);
    result.value.clear();
    result.error = Error(name_ + ": " + why);
    return std::move(result);
  };
  if (broken_) return fail("ended without an answer");
  const auto end = std::chrono::steady_clock::now() + deadline;
  uint64_t len = 0;
  for (const auto piece : request) len += piece.size();
  PendingWrite out(&len, request);
  // The answer's length, then the answer read straight into its place.
  uint64_t want = 0;
  std::size_t header_got = 0;
  std::size_t got = 0;
  bool have_len = false;
  while (!(have_len && got == want)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return fail("did not end within " + DeadlineText(deadline) + ", its process group was killed");
    pollfd fds[2] = {{from_child_.get(), POLLIN, 0}, {to_child_.get(), POLLOUT, 0}};
    const nfds_t count = out.done() ? 1 : 2;
    const int n = poll(fds, count, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (count == 2 && fds[1].revents != 0) {
      const ssize_t w = out.WriteTo(to_child_.get());
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        child_gone_ = true;
        break;
      }
    }
    if (fds[0].revents == 0) continue;
    ssize_t r = 0;
    if (!have_len) {
      r = read(from_child_.get(), reinterpret_cast<char*>(&want) + header_got, sizeof want - header_got);
      if (r > 0) header_got += static_cast<std::size_t>(r);
      if (header_got == sizeof want) {
        have_len = true;
        // The rest of the answer is never read then, so the child cannot
        // serve another request.
        if (want > cap) {
          child_gone_ = false;
          return fail("answered " + std::to_string(want) + " bytes, more than the " + std::to_string(cap) + " allowed");
        }
        result.value.resize(static_cast<std::size_t>(want));
      }
    } else {
      r = read(from_child_.get(), result.value.data() + got, static_cast<std::size_t>(want) - got);
      if (r > 0) got += static_cast<std::size_t>(r);
    }
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
      child_gone_ = true;
      break;
    }
  }
  if (!have_len || got < want || !out.done()) {
    // What the worker wrote on its way out (a fatal error) tells why.
    const std::string errors = ErrorOutput();
    return fail(errors.empty() ? "ended without an answer" : "ended without an answer: " + errors);
  }
  ++answered_;
  return result;
}

bool WriteFrame(int fd, const std::vector<std::string_view>& pieces) {
  uint64_t len = 0;
  for (const auto piece : pieces) len += piece.size();
  PendingWrite out(&len, pieces);
  while (!out.done()) {
    if (out.WriteTo(fd) < 0 && errno != EINTR) return false;
  }
  return true;
}

int ServeFrames(const ServeFrame& serve, const std::function<void()>& prepare) {
  std::string request;
  for (bool ready = false;; ready = true) {
    if (prepare) prepare();
    if (!ready && !WriteFrame(STDOUT_FILENO, {})) return 0;
    uint64_t len = 0;
    if (!ReadExactly(STDIN_FILENO, reinterpret_cast<char*>(&len), sizeof len)) return 0;
    if (len > request.max_size()) return 1;
    request.resize(static_cast<std::size_t>(len));
    if (!ReadExactly(STDIN_FILENO, request.data(), request.size())) return 0;
    if (!WriteFrame(STDOUT_FILENO, serve(request))) return 0;
  }
}

}  // namespace utils
