#include "utils/file_snapshot.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

namespace utils {

Result<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {{}, ErrnoError("stat", path, errno)};
  return {
      FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)},
      {}};
}

WallTime CoarseWallNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

bool StampIsRacy(const FileStamp& stamp, WallTime read_start) {
  if (stamp.mtime_nsec == 0) return stamp.mtime_sec >= read_start.sec;
  return WallTime{stamp.mtime_sec, stamp.mtime_nsec} >= read_start;
}

}  // namespace utils
