#pragma once

// The table of tracked set files, one entity per set-file base name.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/file_snapshot.h"

namespace tolvane_wrapper {

// One set-file base name: its JSON copy and the paths watched for it.
struct FileEntity {
  std::string Name;
  // Held around every conversion of this name and every read of its JSON,
  // so a reader never sees a copy the tool is still writing.
  std::mutex mutex;
  // The paths added to the current watcher. Only the loading thread uses it.
  std::map<std::string, bool> TrackedFwSetPaths;
  // Fixed when the entity is made.
  std::string JSONPath;
  // Guarded by mutex: the set file's stamp read just before the last
  // successful conversion (none before the first; the time at full
  // precision, since whole seconds alone would miss a rewrite within the
  // recorded second), and which set file went to which JSON copy then.
  // Both local.set copies share one entity, and addFile may convert to a
  // JSON path other than JSONPath, so the stamp alone does not say that
  // the copy at hand came from the file asked for.
  std::optional<utils::FileStamp> ConvertedFwSetStamp;
  // The wall clock just before that stamp was read, which says whether a
  // later change could repeat the stamp (utils::StampStillCurrent).
  utils::WallTime ConvertedReadStart;
  std::string ConvertedFwSetPath;
  std::string ConvertedJSONPath;
};

// Threading: Get and Set hold the table's lock only for their own access;
// an entity's lock is always taken after Get returns, never inside it.
class FilesManager {
 public:
  void Set(const std::string& name, std::shared_ptr<FileEntity> entity);
  // None when the name was never set. Entities are never removed, so the
  // answer stays valid.
  std::shared_ptr<FileEntity> Get(const std::string& name) const;
  // Forgets every entity's tracked paths (they belonged to a closed watcher).
  // Loading thread only, like every other use of TrackedFwSetPaths.
  void ForgetTrackedPaths();

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<FileEntity>> files_;
};

}  // namespace tolvane_wrapper
