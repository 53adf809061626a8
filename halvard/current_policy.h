#pragma once

// The current mode and the current-policy file, which records the mode and
// directories of the last successful reload for the next start-up and for
// the collector task.

#include <string>

#include "policy/mode.h"
#include "utils/paths.h"
#include "utils/result.h"

namespace halvard {

// The file's content; JSON keys equal the field names.
struct CurPolicyFile {
  std::string PolicyType;
  std::string StateDir;
  std::string UpdatesDir;
};

struct CurrentPolicy {
  policy::Mode mode = 0;
  std::string state_dir;
  std::string updates_dir;
};

// $GWDIR/rez/vexal_current_policy.
std::string CurrentPolicyFilePath(const utils::ProductPaths& paths);

// Reads the file strictly (one JSON value, nothing after it). An unknown mode
// name answers mode 0 and the conversion error with both directories; an
// empty updates directory becomes the template directory under paths.
utils::Result<CurrentPolicy> ReadCurrentPolicyType(const std::string& path, const utils::ProductPaths& paths);

// The written form: indented by one blank, no final newline.
std::string EncodeCurPolicyFile(const CurPolicyFile& file);

// Replaces the file atomically with utils::ReplaceFile (a new file gets
// 0644 before the umask), so a crash or a full disk never leaves it empty and
// an operator's symlink, mode and owner stay.
utils::Error UpdateCurrentPolicyType(const std::string& path, const std::string& mode_name,
                                     const std::string& state_dir, const std::string& updates_dir);

// The process's current mode: one word, read and written atomically.
policy::Mode CurrentMode();
void SetCurrentMode(policy::Mode mode);

}  // namespace halvard
