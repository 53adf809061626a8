// File sizes are 64-bit on 32-bit builds too (the build asks for large-file
// interfaces), so a large log left by an earlier run is measured and rotated
// instead of failing to open.
#include "utils/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "utils/local_time.h"

namespace utils {
namespace {

using std::chrono::system_clock;

constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";

// The local time written YYYY-MM-DDThh-mm-ss.mmm.
std::string BackupStamp(system_clock::time_point t) { return FormatLocalTime(t, kBackupStampLayout); }

// The rotation time written in a rotated copy's name, or nullopt for any
// other file, which cleanup must leave alone.
std::optional<system_clock::time_point> BackupTime(std::string_view name, std::string_view prefix,
                                                   std::string_view ext) {
  if (name.size() != prefix.size() + kStampShape.size() + ext.size() || !name.starts_with(prefix) ||
      !name.ends_with(ext)) {
    return std::nullopt;
  }
  const std::string_view stamp = name.substr(prefix.size(), kStampShape.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool ok = kStampShape[i] == 'd' ? stamp[i] >= '0' && stamp[i] <= '9' : stamp[i] == kStampShape[i];
    if (!ok) return std::nullopt;
  }
  const auto num = [stamp](size_t pos, size_t len) {
    int v = 0;
    for (char c : stamp.substr(pos, len)) v = v * 10 + (c - '0');
    return v;
  };
  std::tm local{};
  local.tm_year = num(0, 4) - 1900;
  local.tm_mon = num(5, 2) - 1;
  local.tm_mday = num(8, 2);
  local.tm_hour = num(11, 2);
  local.tm_min = num(14, 2);
  local.tm_sec = num(17, 2);
  local.tm_isdst = -1;
  const time_t t = std::mktime(&local);
  if (t == -1) return std::nullopt;
  return system_clock::from_time_t(t) + std::chrono::milliseconds(num(20, 3));
}

// Creates dir and its missing parents; failures surface when the file is opened.
void MakeDirs(const std::string& dir) {
  if (::mkdir(dir.c_str(), kDirMode) == 0 || errno != ENOENT) return;
  const size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  MakeDirs(dir.substr(0, slash));
  ::mkdir(dir.c_str(), kDirMode);
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, RotatingFileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  const size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const size_t dot = name.rfind('.');
  ext_ = dot == std::string::npos ? "" : name.substr(dot);
  prefix_ = name.substr(0, name.size() - ext_.size()) + "-";
  backup_stem_ = path_.substr(0, path_.size() - ext_.size()) + "-";
  std::lock_guard<std::mutex> lock(cleanup_mu_);
  StartCleaner();
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  cleaner_.join();
  Close();
}

void RotatingFileWriter::Write(std::string_view line) {
  const uint64_t len = line.size();
  if (len > options_.max_size) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0 && !Open()) return;
  if (size_ + len > options_.max_size && !Rotate()) return;
  // A failed write may have left part of the record; reopening measures the file again.
  if (!WriteAll(line)) Close();
}

bool RotatingFileWriter::Open() {
  MakeDirs(dir_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    Close();
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  // Copies left by earlier runs may have aged out while nothing rotated.
  if (!opened_once_) {
    opened_once_ = true;
    RequestCleanup();
  }
  return true;
}

bool RotatingFileWriter::Rotate() {
  struct stat st {};
  const mode_t mode = ::fstat(fd_, &st) == 0 ? st.st_mode & 07777 : kFileMode;
  Close();
  // A log removed under us has nothing left to keep; start a new one.
  if (::rename(path_.c_str(), (backup_stem_ + BackupStamp(Now()) + ext_).c_str()) != 0 && errno != ENOENT) {
    return false;
  }
  if (!Open()) return false;
  // Explicitly, since the umask may have narrowed the mode the operator chose.
  ::fchmod(fd_, mode);
  RequestCleanup();
  return true;
}

bool RotatingFileWriter::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_ += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RotatingFileWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RotatingFileWriter::StartCleaner() {
  try {
    cleaner_ = Thread(options_.cleanup_stack_bytes, [this] { CleanupLoop(); });
    return true;
  } catch (const std::exception&) {
    // A log writer that cannot start its cleaner still writes; see RequestCleanup.
    return false;
  }
}

void RotatingFileWriter::RequestCleanup() {
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    if (cleaner_.joinable() || StartCleaner()) {
      cleanup_wanted_ = true;
      cleanup_cv_.notify_all();
      return;
    }
  }
  // Callers hold mu_, so cleanups done here never overlap.
  RemoveOldBackups();
}

void RotatingFileWriter::WaitForCleanup() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return !cleanup_wanted_ && !cleaning_; });
}

void RotatingFileWriter::CleanupLoop() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [this] { return cleanup_wanted_ || stopping_; });
    if (!cleanup_wanted_) return;
    cleanup_wanted_ = false;
    cleaning_ = true;
    lock.unlock();
    RemoveOldBackups();
    lock.lock();
    cleaning_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingFileWriter::RemoveOldBackups() const {
  struct Backup {
    system_clock::time_point time;
    std::filesystem::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (auto time = BackupTime(it->path().filename().string(), prefix_, ext_)) {
      backups.push_back({*time, it->path()});
    }
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
  const auto cutoff = Now() - options_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    const bool surplus = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    const bool expired = options_.max_age.count() > 0 && backups[i].time < cutoff;
    if (surplus || expired) std::filesystem::remove(backups[i].path, ec);
  }
}

system_clock::time_point RotatingFileWriter::Now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

}  // namespace utils
