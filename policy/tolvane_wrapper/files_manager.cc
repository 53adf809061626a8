/*
 * Keeps the name-to-entity table under m_; Set replaces any entity of that name, while a pointer
 * Get gave out keeps the old entity alive.
 */
#include "policy/tolvane_wrapper/files_manager.h"

#include <utility>

namespace tolvane_wrapper {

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
