#include "policy/tolvane_wrapper/files_manager.h"

#include <time.h>

#include <cstdio>
#include <utility>

namespace tolvane_wrapper {

std::string ModTimeString(int64_t sec, int64_t nsec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nsec));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

void FilesManager::Set(const std::string& name, std::shared_ptr<FileEntity> entity) {
  std::lock_guard<std::mutex> lock(m_);
  files_[name] = std::move(entity);
}

std::shared_ptr<FileEntity> FilesManager::Get(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : it->second;
}

void FilesManager::ForgetTrackedPaths() {
  std::lock_guard<std::mutex> lock(m_);
  for (auto& [name, entity] : files_) entity->TrackedFwSetPaths.clear();
}

}  // namespace tolvane_wrapper
