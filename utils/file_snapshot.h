#pragma once

// One parsed copy of a file that many requests read (the file-type database):
// the copy is kept while the file keeps its device, inode, size and
// full-precision modification and change times, and parsed again at the
// first request that finds any of them changed, so a change is seen at the
// next request. The change time is the kernel's own: every write, and every
// setting of the modification time, moves it to the clock's present, so a
// same-size rewrite with the old modification time put back is seen too.
//
// A file can be changed within one tick of the file system's clock without
// its stamp changing. A copy whose stamp may be so repeated is not trusted
// for good (see StampStillCurrent): it serves only while the clock has not
// yet reached the file's change time, and is parsed again once it has. Only
// a freshly written file, or one whose change time lies ahead of the clock
// (the clock stepped back), pays for this, with one more parse at most.
//
// Threading: Get may be called from any thread. A request that finds the copy
// current takes no lock and does nothing that blocks but stat the file, so
// it may run where blocking is not allowed (halvard/THREADS.md). When the file
// changed, one request parses it while the others wait for that copy instead
// of parsing the same file themselves; on a thread that may not block
// (utils::MayBlock() false) Get throws utils::WouldBlock instead, before it
// has read or waited on anything.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "utils/no_blocking.h"
#include "utils/published.h"
#include "utils/result.h"

namespace utils {

// A point of the wall clock as the file system stamps files: seconds and
// nanoseconds since the epoch.
struct WallTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  auto operator<=>(const WallTime&) const = default;
};

// What identifies one version of a file's content without reading it.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  // Set by the kernel from its clock at every change; no caller can choose it.
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;

  WallTime ChangeTime() const { return {ctime_sec, ctime_nsec}; }
};

// The stamp of the file at path, following symbolic links; the stat error
// ("stat <path>: ...") when there is none.
Result<FileStamp> StampOf(const std::string& path);

// The coarse real-time clock, the one Linux stamps modification times with.
WallTime CoarseWallNow();

// Whether a stamp taken after read_start (the coarse wall clock read just
// before the stamp) may be repeated by a later change: the file's change time
// is not before the clock tick of the read, so a change later in that tick,
// or when the clock reaches a change time that lies ahead of it, can leave
// the same stamp (the "racy clean" rule of version-control indexes). A
// change time of whole seconds is taken as coming from a file system that
// keeps only seconds, whose tick is the whole second: such a file changed at
// 10.0 and read at 10.5 can still be changed at 10.9 under the same stamp. On
// a finer file system that costs one more read of the rare file whose time
// falls on a whole second.
bool StampIsRacy(const FileStamp& stamp, WallTime read_start);

// Whether what was made from a file when it had `recorded` (taken after
// read_start) still stands for the file, which has `current` now, the clock
// reading `now` after current was taken. Equal stamps suffice unless
// recorded is racy; a racy one stands only while the clock has not reached
// its change time: a change made since would carry a change time before that
// one, and so another stamp. So a change time ahead of the clock (the clock
// stepped back) does not stop caching: the copy stands until the clock
// reaches that time, and one made after it is trusted.
bool StampStillCurrent(const FileStamp& recorded, WallTime read_start, const FileStamp& current, WallTime now);

template <typename T>
class ParsedFileCache {
 public:
  // One parse of the file: the value, or the parser's error (kept like a
  // value: the same unchanged file gives the same error again).
  struct Parsed {
    T value{};
    Error error;
  };
  using Parser = std::function<Result<T>(const std::string& text)>;
  // Reads the whole file; its error is answered and never kept.
  using Reader = std::function<Result<std::string>(const std::string& path)>;
  using WallClock = std::function<WallTime()>;

  ParsedFileCache(Reader read, Parser parse, WallClock wall_now = CoarseWallNow)
      : read_(std::move(read)), parse_(std::move(parse)), wall_now_(std::move(wall_now)) {}

  // The parse of the file at path as it is now, shared with other callers
  // and never changed; or no copy and the reader's error.
  Result<std::shared_ptr<const Parsed>> Get(const std::string& path) {
    const auto request_start = std::chrono::steady_clock::now();
    auto [stamp, stat_err] = StampOf(path);
    if (!stat_err) {
      if (auto held = Current(); held && Serves(*held, path, stamp, request_start)) return {held->parsed, {}};
    }
    if (!MayBlock()) throw WouldBlock{};
    const std::lock_guard<std::mutex> parse_lock(parse_mu_);
    // The request that held the lock before may have parsed this version.
    if (!stat_err) {
      if (auto held = Current(); held && Serves(*held, path, stamp, request_start)) return {held->parsed, {}};
    }
    auto entry = std::make_shared<Entry>();
    entry->path = path;
    entry->read_started = std::chrono::steady_clock::now();
    const WallTime wall_before = wall_now_();
    auto [read_stamp, read_stat_err] = StampOf(path);
    auto [text, read_err] = read_(path);
    if (read_err) return {nullptr, std::move(read_err)};
    auto [value, parse_err] = parse_(text);
    auto parsed = std::make_shared<Parsed>();
    parsed->value = std::move(value);
    parsed->error = std::move(parse_err);
    entry->parsed = std::move(parsed);
    // Without a stamp taken before the read nothing says what was read.
    if (read_stat_err) return {entry->parsed, {}};
    entry->stamp = read_stamp;
    entry->wall_before = wall_before;
    entry->trusted = !StampIsRacy(read_stamp, wall_before);
    current_.Store(entry);
    return {entry->parsed, {}};
  }

 private:
  struct Entry {
    std::string path;
    FileStamp stamp;
    WallTime wall_before;  // the wall clock just before the stamp was taken
    std::shared_ptr<const Parsed> parsed;
    // The file last changed before the tick in which this copy's read began,
    // so any later change moves its stamp; StampIsRacy's answer, kept so
    // that a current copy costs no clock read.
    bool trusted = false;
    std::chrono::steady_clock::time_point read_started;
  };

  std::shared_ptr<const Entry> Current() const { return current_.Load(); }

  // An untrusted copy serves until the clock reaches the file's change time
  // (StampStillCurrent), and also the requests that were already waiting
  // when its read began: it is as fresh as their own read would have been.
  bool Serves(const Entry& held, const std::string& path, const FileStamp& stamp,
              std::chrono::steady_clock::time_point request_start) const {
    if (held.path != path || held.stamp != stamp) return false;
    if (held.trusted || held.read_started >= request_start) return true;
    return StampStillCurrent(held.stamp, held.wall_before, stamp, wall_now_());
  }

  const Reader read_;
  const Parser parse_;
  const WallClock wall_now_;
  std::mutex parse_mu_;  // one parse at a time
  // Replaced whole, read by every request, as the loaded policy is.
  Published<Entry> current_;
};

}  // namespace utils
