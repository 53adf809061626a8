#include "policy/tolvane_wrapper/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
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
constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;
// A folder on the way to a watched path that is gone: what can bring the
// path back, and the folder's own end.
constexpr uint32_t kFolderMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Re-arming a path walks down as folders appear; a path that keeps being
// made and removed under the walk is left waiting where it stands.
constexpr int kRearmAttempts = 16;

uint32_t OpsOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kCreate;
  if (mask & IN_MODIFY) op |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= kRemove;
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM)) op |= kRename;
  if (mask & IN_ATTRIB) op |= kChmod;
  return op;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The component of path right below folder (folder is an ancestor of path).
std::string ChildBelow(const std::string& folder, const std::string& path) {
  size_t from = folder == "." && !path.starts_with("./") ? 0 : folder.size();
  while (from < path.size() && path[from] == '/') ++from;
  const size_t end = path.find('/', from);
  return path.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

bool SameInode(const std::string& path, const struct stat& inode) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_dev == inode.st_dev && st.st_ino == inode.st_ino;
}

// A path once added stays watched until Close: when its file is deleted or
// moved away, the nearest folder that still exists on its way is watched
// instead, and when the file is back (also after its folder was removed and
// made again) it is watched again and reported as created.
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
    StopWaiting(path);
    AttachFile(wd, path);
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
  struct FileWatch {
    std::vector<std::string> paths;  // two paths of one inode share a watch
    struct stat inode {};
  };
  struct Waiter {
    int wd = -1;        // the folder watched for it
    std::string child;  // the component below that folder that must appear
  };

  // The caller holds mu_.
  void AttachFile(int wd, const std::string& path) {
    // A path names one file: a watch it held on a file that has left it ends.
    for (auto it = files_.begin(); it != files_.end();) {
      auto& paths = it->second.paths;
      if (it->first != wd && std::erase(paths, path) > 0 && paths.empty()) {
        inotify_rm_watch(fd_, it->first);
        it = files_.erase(it);
      } else {
        ++it;
      }
    }
    FileWatch& watch = files_[wd];
    if (watch.paths.empty()) stat(path.c_str(), &watch.inode);
    for (const auto& p : watch.paths) {
      if (p == path) return;
    }
    watch.paths.push_back(path);
  }

  // The caller holds mu_.
  void StopWaiting(const std::string& path) {
    auto it = waiters_.find(path);
    if (it == waiters_.end()) return;
    const int wd = it->second.wd;
    waiters_.erase(it);
    auto folder = folders_.find(wd);
    if (folder == folders_.end()) return;
    folder->second.erase(path);
    if (folder->second.empty()) {
      folders_.erase(folder);
      if (!files_.contains(wd)) inotify_rm_watch(fd_, wd);
    }
  }

  // path is no longer watched as a file: watch it again if it is back
  // (reported as created, with the operations in also), else wait for it on
  // the nearest folder that exists. True when it is watched again now. The
  // caller holds mu_.
  bool Rearm(const std::string& path, uint32_t also = 0) {
    StopWaiting(path);
    for (int attempt = 0; attempt < kRearmAttempts; ++attempt) {
      const int wd = inotify_add_watch(fd_, path.c_str(), kWatchMask);
      if (wd >= 0) {
        AttachFile(wd, path);
        pending_.push_back({WatchItem::Kind::kEvent, {path, kCreate | also}, {}});
        return true;
      }
      std::string folder = Parent(path);
      int folder_wd = -1;
      for (;;) {
        folder_wd = inotify_add_watch(fd_, folder.c_str(), kFolderMask);
        if (folder_wd >= 0 || folder == "/" || folder == ".") break;
        folder = Parent(folder);
      }
      if (folder_wd < 0) return false;  // not even the top can be watched: give the path up
      Waiter waiter{folder_wd, ChildBelow(folder, path)};
      folders_[folder_wd].insert(path);
      waiters_[path] = waiter;
      // What appeared before the folder's watch began sends no event: look.
      struct stat st {};
      const std::string below = (folder == "/" ? "" : folder) + "/" + waiter.child;
      if (lstat(below.c_str(), &st) != 0) return false;
      StopWaiting(path);
    }
    // Something keeps appearing and vanishing under the walk: wait where it
    // stands now, on the nearest folder.
    const std::string folder = Parent(path);
    const int wd = inotify_add_watch(fd_, folder.c_str(), kFolderMask);
    if (wd < 0) return false;
    folders_[wd].insert(path);
    waiters_[path] = {wd, ChildBelow(folder, path)};
    return false;
  }

  // A watched file's watch ended or its inode left the path: the paths that
  // no longer name it are re-armed. moved: the inode itself was moved, which
  // the event's own Rename already told. The caller holds mu_.
  void Detach(int wd, bool watch_gone, bool moved = false) {
    auto it = files_.find(wd);
    if (it == files_.end()) return;
    std::vector<std::string> lost;
    std::vector<std::string> kept;
    for (const auto& p : it->second.paths) {
      (watch_gone || !SameInode(p, it->second.inode) ? lost : kept).push_back(p);
    }
    if (kept.empty()) {
      files_.erase(it);
      if (!watch_gone) inotify_rm_watch(fd_, wd);
    } else {
      it->second.paths = std::move(kept);
    }
    for (const auto& p : lost) {
      // The kernel's own removal events came with the watch's end, and a move
      // is no removal of the path's file. A link removed otherwise is told
      // here, once: with the new file's creation in the same event when one
      // was renamed over it, since that is one change to the path.
      const uint32_t removal = watch_gone || moved ? 0u : static_cast<uint32_t>(kRemove);
      if (!Rearm(p, removal) && removal != 0) pending_.push_back({WatchItem::Kind::kEvent, {p, removal}, {}});
    }
  }

  // An event on a folder that a gone path waits on. The caller holds mu_.
  void FolderEvent(int wd, uint32_t mask, std::string_view name) {
    auto it = folders_.find(wd);
    if (it == folders_.end()) return;
    std::vector<std::string> again;
    const bool folder_gone = (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
    for (const auto& path : it->second) {
      if (folder_gone || ((mask & (IN_CREATE | IN_MOVED_TO)) && waiters_[path].child == name)) again.push_back(path);
    }
    if (mask & IN_IGNORED) {
      // The kernel ended the watch: nothing waits on it any more.
      for (const auto& path : it->second) waiters_.erase(path);
      folders_.erase(it);
    }
    for (const auto& path : again) Rearm(path);
  }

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
      const std::string_view name(ev.len > 0 ? buf + off + sizeof ev : "");
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        pending_.push_back({WatchItem::Kind::kError, {}, utils::Error("inotify event queue overflow")});
        continue;
      }
      if (closed_.load()) continue;
      if (folders_.contains(ev.wd) && !files_.contains(ev.wd)) {
        FolderEvent(ev.wd, ev.mask, name.substr(0, name.find('\0')));
        continue;
      }
      auto it = files_.find(ev.wd);
      if (it == files_.end()) continue;
      if (const uint32_t op = OpsOf(ev.mask); op != 0) {
        for (const auto& path : it->second.paths) pending_.push_back({WatchItem::Kind::kEvent, {path, op}, {}});
      }
      if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
        // The kernel drops the watch after these.
        Detach(ev.wd, /*watch_gone=*/true);
      } else if (ev.mask & (IN_MOVE_SELF | IN_ATTRIB)) {
        // Moved away, or a link removed while the inode lives on (another
        // link, or a reader holding it open): the path may name nothing now.
        Detach(ev.wd, /*watch_gone=*/false, /*moved=*/(ev.mask & IN_MOVE_SELF) != 0);
      }
    }
    return {};
  }

  const int fd_;
  const int wake_fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;                                 // guards the tables below and the closed_ transition
  std::map<int, FileWatch> files_;                // watch descriptor of a file to its paths
  std::map<int, std::set<std::string>> folders_;  // watch descriptor of a folder to the paths waiting on it
  std::map<std::string, Waiter> waiters_;         // a gone path to what it waits on
  std::deque<WatchItem> pending_;                 // only the thread in Next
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
