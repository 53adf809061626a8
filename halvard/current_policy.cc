/*
 * Reads and writes the current-policy file and keeps the process's current mode. One static
 * JsonRecord maps the three JSON keys to CurPolicyFile. The reader and EncodeCurPolicyFile both
 * use it, so what is written reads back under the same keys. current_mode is a separate atomic
 * that changes only through SetCurrentMode.
 */
#include "halvard/current_policy.h"

#include <sys/stat.h>

#include <atomic>

#include "policy/policy.h"
#include "utils/file.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/paths.h"

namespace halvard {
namespace {

// Holds kModeNone until SetCurrentMode stores a mode.
std::atomic<policy::Mode> current_mode{policy::kModeNone};

// Built once, on first use; C++ guarantees that the first construction happens exactly once, even
// with concurrent callers.
const utils::JsonRecord<CurPolicyFile>& Record() {
  static const utils::JsonRecord<CurPolicyFile> record("CurPolicyFile",
                                                       {utils::JsonField("PolicyType", &CurPolicyFile::PolicyType),
                                                        utils::JsonField("StateDir", &CurPolicyFile::StateDir),
                                                        utils::JsonField("UpdatesDir", &CurPolicyFile::UpdatesDir)});
  return record;
}

}  // namespace

std::string CurrentPolicyFilePath(const utils::ProductPaths& paths) { return paths.Gw("/rez/vexal_current_policy"); }

utils::Result<CurrentPolicy> ReadCurrentPolicyType(const std::string& path, const utils::ProductPaths& paths) {
  // A read error ends the reading; what was read is used.
  auto [text, read_err, opened] = utils::ReadWholeFile(path);
  if (!opened) return {{}, utils::Error("failed to open " + path)};
  CurPolicyFile file;
  if (auto decode_err = utils::DecodeJson(text, Record(), file)) return {{}, decode_err};
  CurrentPolicy current;
  current.state_dir = file.StateDir;
  // An empty UpdatesDir falls back to veridanePolicyDir(paths).
  current.updates_dir = file.UpdatesDir.empty() ? policy::veridanePolicyDir(paths) : file.UpdatesDir;
  auto [mode, mode_err] = policy::StrToMode(file.PolicyType);
  current.mode = mode;
  // On an unknown name the directories are still filled in, and the mode and error come from
  // StrToMode. A caller that ignores the error therefore gets mode 0.
  return {current, mode_err};
}

std::string EncodeCurPolicyFile(const CurPolicyFile& file) {
  return utils::EncodeJson(file, Record().codec(), utils::JsonIndent{"", " "}).value;
}

utils::Error UpdateCurrentPolicyType(const std::string& path, const std::string& mode_name,
                                     const std::string& state_dir, const std::string& updates_dir) {
  constexpr mode_t kNewFileMode = 0644;
  return utils::ReplaceFile(path, EncodeCurPolicyFile({mode_name, state_dir, updates_dir}), kNewFileMode);
}

policy::Mode CurrentMode() { return current_mode.load(); }

void SetCurrentMode(policy::Mode mode) { current_mode.store(mode); }

}  // namespace halvard
