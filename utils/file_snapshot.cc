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
                static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)},
      {}};
}

WallTime CoarseWallNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

bool StampIsRacy(const FileStamp& stamp, WallTime read_start) {
  if (stamp.ctime_nsec == 0) return stamp.ctime_sec >= read_start.sec;
  return stamp.ChangeTime() >= read_start;
}

bool StampStillCurrent(const FileStamp& recorded, WallTime read_start, const FileStamp& current, WallTime now) {
  if (recorded != current) return false;
  // A change since the stamp was taken came at a time the clock had reached:
  // before the recorded change time, it gave another change time.
  return !StampIsRacy(recorded, read_start) || now < recorded.ChangeTime();
}

}  // namespace utils
