#include "halvard/current_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "policy/policy.h"
#include "utils/file.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/paths.h"

namespace halvard {
namespace {

std::atomic<policy::Mode> current_mode{policy::kModeNone};

const utils::JsonRecord<CurPolicyFile>& Record() {
  static const utils::JsonRecord<CurPolicyFile> record(
      "CurPolicyFile", {utils::JsonField("PolicyType", &CurPolicyFile::PolicyType),
                        utils::JsonField("StateDir", &CurPolicyFile::StateDir),
                        utils::JsonField("UpdatesDir", &CurPolicyFile::UpdatesDir)});
  return record;
}


}  // namespace

std::string CurrentPolicyFilePath() { return utils::GetGWDIR() + "/rez/vexal_current_policy"; }

utils::Result<CurrentPolicy> ReadCurrentPolicyType(const std::string& path) {
  // A read error ends the reading; what was read is used.
  auto [text, read_err, opened] = utils::ReadWholeFile(path);
  if (!opened) return {{}, utils::Error("failed to open " + path)};
  CurPolicyFile file;
  if (auto decode_err = utils::DecodeJson(text, Record(), file)) return {{}, decode_err};
  CurrentPolicy current;
  current.state_dir = file.StateDir;
  current.updates_dir = file.UpdatesDir.empty() ? policy::veridanePolicyDir() : file.UpdatesDir;
  auto [mode, mode_err] = policy::StrToMode(file.PolicyType);
  current.mode = mode;
  return {current, mode_err};
}

std::string EncodeCurPolicyFile(const CurPolicyFile& file) {
  return utils::EncodeJson(file, Record().codec(), utils::JsonIndent{"", " "}).value;
}

utils::Error UpdateCurrentPolicyType(const std::string& path, const std::string& mode_name,
                                     const std::string& state_dir, const std::string& updates_dir) {
  const std::string text = EncodeCurPolicyFile({mode_name, state_dir, updates_dir});
  // Reloads are serial, so one temporary name beside the file is enough; a
  // leftover of a crash is removed first so the new file gets fresh bits.
  const std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return utils::ErrnoError("open", tmp, errno);
  const bool ok = utils::WriteAll(fd, text) && fsync(fd) == 0;
  const int write_errno = errno;
  if (close(fd) != 0 || !ok) {
    const int err = ok ? errno : write_errno;
    unlink(tmp.c_str());
    return utils::ErrnoError("write", tmp, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return utils::ErrnoError("rename", path, err);
  }
  return {};
}

policy::Mode CurrentMode() { return current_mode.load(); }

void SetCurrentMode(policy::Mode mode) { current_mode.store(mode); }

}  // namespace halvard
