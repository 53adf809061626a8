#pragma once

// The log file: a LogSink that appends records to one file and moves it aside
// when it grows too large, keeping a bounded set of rotated copies.
//
// A rotated copy of dir/svc.log is dir/svc-<local time of rotation>.log, the
// time written YYYY-MM-DDThh-mm-ss.mmm (svc-2024-05-01T13-04-05.123.log).
// Write never reports failure: a record that cannot be written is lost and
// the next Write opens the file afresh. Safe to call from any thread; whole
// records are serialised by one lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/logger.h"
#include "utils/thread.h"

namespace utils {

struct RotatingFileOptions {
  // A write that would make the file larger than this rotates it first; a
  // single record larger than this is dropped.
  uint64_t max_size = 20 * 1024 * 1024;
  // Rotated copies kept, newest first; 0 keeps them all.
  int max_backups = 3;
  // Rotated copies older than this (by the time in their names) are removed;
  // zero keeps them regardless of age.
  std::chrono::seconds max_age = std::chrono::hours(28 * 24);
  // Time for rotated names and the age check; the system clock when empty.
  // Called from the writing threads and from the cleanup thread.
  WallClock clock;
  // The cleanup thread's stack.
  size_t cleanup_stack_bytes = kSmallStackBytes;
};

class RotatingFileWriter : public LogSink {
 public:
  explicit RotatingFileWriter(std::string path, RotatingFileOptions options = {});
  // Waits for a running cleanup and closes the file.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends one record, opening the file (and its directory) at first use.
  void Write(std::string_view line) override;

  // Blocks until the removal of old rotated copies asked for so far is done.
  // Old copies are removed on a thread of the writer's own after the file is
  // first opened and after each rotation. While that thread cannot be started
  // (out of memory or threads; tried again at each request), the writing
  // thread removes them itself before its record is written, so the copies
  // stay bounded either way.
  void WaitForCleanup();

  const std::string& path() const { return path_; }

 private:
  bool Open();
  bool Rotate();
  bool WriteAll(std::string_view data);
  void Close();
  void RequestCleanup();
  bool StartCleaner();
  void CleanupLoop();
  void RemoveOldBackups() const;
  std::chrono::system_clock::time_point Now() const;

  const std::string path_;
  const RotatingFileOptions options_;
  // A rotated copy is <backup_stem_><time><ext_>, that is dir_/<prefix_><time><ext_>.
  std::string dir_, prefix_, ext_, backup_stem_;

  std::mutex mu_;  // guards the open file
  int fd_ = -1;
  uint64_t size_ = 0;
  bool opened_once_ = false;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_wanted_ = false;
  bool cleaning_ = false;
  bool stopping_ = false;
  Thread cleaner_;  // guarded by cleanup_mu_ while the writer is in use
};

}  // namespace utils
