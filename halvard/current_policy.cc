#include "halvard/current_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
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


// The file that path finally names: each symlink on the way replaced by its
// target (relative targets taken from the link's folder). A dangling link
// names the file to create. Errors: a link that cannot be read, or a loop.
utils::Result<std::string> ResolveSymlinks(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {current, {}};
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return {{}, utils::ErrnoError("readlink", current, errno)};
    if (static_cast<size_t>(n) >= buf.size()) return {{}, utils::ErrnoError("readlink", current, ENAMETOOLONG)};
    std::string link(buf.data(), static_cast<size_t>(n));
    if (!link.starts_with("/")) {
      const size_t slash = current.rfind('/');
      link = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + link;
    }
    current = std::move(link);
  }
  return {{}, utils::ErrnoError("open", path, ELOOP)};
}

struct UniqueFile {
  int fd = -1;
  std::string path;
  utils::Error error;
};

// Creates target + ".tmp" + six random letters, exclusively, 0644 before the
// umask (mkstemp would make it 0600 and need the umask read back).
UniqueFile OpenUniqueBeside(const std::string& target) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  constexpr int kAttempts = 100;
  std::string tmp;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tmp = target + ".tmp";
    for (int k = 0; k < 6; ++k) tmp.push_back(kLetters[pick(random)]);
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return {fd, tmp, {}};
    if (errno != EEXIST) return {-1, {}, utils::ErrnoError("open", tmp, errno)};
  }
  return {-1, {}, utils::ErrnoError("open", tmp, EEXIST)};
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
  current.updates_dir = file.UpdatesDir.empty() ? policy::veridanePolicyDir(paths) : file.UpdatesDir;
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
  // An operator's symlink stays a symlink: the new content replaces the file
  // it points to, beside that file.
  auto [target, target_err] = ResolveSymlinks(path);
  if (target_err) return target_err;
  struct stat old {};
  const bool existed = lstat(target.c_str(), &old) == 0;

  // A fresh name every time, so a leftover of any kind (even a directory)
  // never stands in the way, and two writers never share a file.
  auto [fd, tmp, open_err] = OpenUniqueBeside(target);
  if (open_err) return open_err;
  int err = 0;
  // The operator's mode stays; a new file keeps the 0644 it was opened with,
  // less the umask. The owner is kept where the process may set it.
  if (existed && S_ISREG(old.st_mode)) {
    // Owner first: a change of owner may clear set-id bits of the mode.
    if (old.st_uid != geteuid() || old.st_gid != getegid()) (void)!fchown(fd, old.st_uid, old.st_gid);
    if (fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0 && !(utils::WriteAll(fd, text) && fsync(fd) == 0)) err = errno != 0 ? errno : EIO;
  if (close(fd) != 0 && err == 0) err = errno;
  const bool ok = err == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return utils::ErrnoError("write", tmp, err);
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return utils::ErrnoError("rename", target, err);
  }
  return {};
}

policy::Mode CurrentMode() { return current_mode.load(); }

void SetCurrentMode(policy::Mode mode) { current_mode.store(mode); }

}  // namespace halvard
