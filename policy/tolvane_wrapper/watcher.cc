#include "policy/tolvane_wrapper/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace tolvane_wrapper {

std::string WatchEvent::String() const {
  static constexpr struct {
    WatchOp op;
    const char* name;
  } kNames[] = {{kCreate, "CREATE"}, {kWrite, "WRITE"}, {kRemove, "REMOVE"}, {kRename, "RENAME"}, {kChmod, "CHMOD"}};
  std::string ops;
  for (const auto& n : kNames) {
    if ((Op & n.op) == 0) continue;
    if (!ops.empty()) ops += "|";
    ops += n.name;
  }
  return Name + ": " + ops;
}

namespace {

// The changes to a watched file itself that matter to its reader, plus the
// link and move events of the file's own inode.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_MOVED_FROM | IN_MOVED_TO;

uint32_t OpsOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kCreate;
  if (mask & IN_MODIFY) op |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= kRemove;
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM)) op |= kRename;
  if (mask & IN_ATTRIB) op |= kChmod;
  return op;
}

class InotifyWatcher : public Watcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {}
  // The descriptors live as long as the object, so a Close racing with Add
  // or Next never lets them act on a reused descriptor number.
  ~InotifyWatcher() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  utils::Error Add(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load()) return utils::Error("inotify watcher already closed");
    const int wd = inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return utils::ErrnoError("inotify_add_watch", path, errno);
    // Two paths of one inode share a watch descriptor; each gets the events.
    auto& paths = paths_[wd];
    for (const auto& p : paths) {
      if (p == path) return {};
    }
    paths.push_back(path);
    return {};
  }

  WatchItem Next() override {
    while (true) {
      if (closed_.load()) return {};
      if (!pending_.empty()) {
        WatchItem item = std::move(pending_.front());
        pending_.pop_front();
        return item;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      if (fds[1].revents != 0 || closed_.load()) return {};
      if (fds[0].revents & (POLLERR | POLLNVAL)) return {};
      if (fds[0].revents & POLLIN) {
        if (auto err = ReadEvents()) return {WatchItem::Kind::kError, {}, err};
      }
    }
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.exchange(true)) return;
    const uint64_t one = 1;
    // The eventfd counter cannot overflow from one write; nothing to handle.
    (void)!::write(wake_fd_, &one, sizeof one);
  }

 private:
  utils::Error ReadEvents() {
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return {};
      return utils::Error("read inotify: " + utils::ErrnoText(errno));
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        pending_.push_back({WatchItem::Kind::kError, {}, utils::Error("inotify event queue overflow")});
        continue;
      }
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) continue;
      if (const uint32_t op = OpsOf(ev.mask); op != 0) {
        for (const auto& path : it->second) pending_.push_back({WatchItem::Kind::kEvent, {path, op}, {}});
      }
      // The kernel drops the watch after these; a later Add makes a new one.
      if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) paths_.erase(it);
    }
    return {};
  }

  const int fd_;
  const int wake_fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;                                // guards paths_ and the closed_ transition
  std::map<int, std::vector<std::string>> paths_;  // watch descriptor to paths
  std::deque<WatchItem> pending_;                // only the thread in Next
};

}  // namespace

utils::Result<std::shared_ptr<Watcher>> NewInotifyWatcher() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return {nullptr, utils::Error("inotify_init1: " + utils::ErrnoText(errno))};
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int saved = errno;
    ::close(fd);
    return {nullptr, utils::Error("eventfd: " + utils::ErrnoText(saved))};
  }
  return {std::make_shared<InotifyWatcher>(fd, wake), {}};
}

}  // namespace tolvane_wrapper
