#pragma once

// File-change notification over individual files (not directories): the
// stream of events and errors that the set-file watcher thread consumes.

#include <cstdint>
#include <memory>
#include <string>

#include "utils/result.h"

namespace tolvane_wrapper {

// Operation bits of one event.
enum WatchOp : uint32_t {
  kCreate = 1u << 0,
  kWrite = 1u << 1,
  kRemove = 1u << 2,
  kRename = 1u << 3,
  kChmod = 1u << 4,
};

struct WatchEvent {
  std::string Name;  // the watched path, as it was added
  uint32_t Op = 0;   // WatchOp bits

  // "<path>: CREATE|WRITE", for the log.
  std::string String() const;
};

// What one wait on the watcher yields.
struct WatchItem {
  enum class Kind { kEvent, kError, kClosed };
  Kind kind = Kind::kClosed;
  WatchEvent event;    // kEvent
  utils::Error error;  // kError
};

// Threading: Add and Close may be called from any thread, also while another
// thread waits in Next; Next is called by one thread at a time.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Starts watching the file at path. An error when it cannot be watched
  // (for instance, it does not exist) or the watcher is closed. Once added,
  // the path stays watched until Close: when its file goes (deleted, moved
  // away, its folder removed) and a file is at the path again, that file is
  // watched and reported with a Create event.
  virtual utils::Error Add(const std::string& path) = 0;
  // Blocks until an event or an error is there, or the watcher is closed or
  // broken (kClosed: the stream has ended and will deliver nothing more).
  virtual WatchItem Next() = 0;
  // Ends the stream: a waiting Next returns kClosed. Idempotent.
  virtual void Close() = 0;
};

// A watcher over Linux inotify. Errors: the inotify or eventfd creation's.
utils::Result<std::shared_ptr<Watcher>> NewInotifyWatcher();

}  // namespace tolvane_wrapper
