#include "policy/settings/memory_check.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "config/config.h"
#include "utils/file.h"
#include "utils/json_decode.h"
#include "utils/json_raw.h"
#include "utils/strings.h"

namespace settings {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kDaemonPattern[] = "watermark_zm_file_convertd|scrub_zm_file_convertd";
// The longest meminfo line accepted, as a line reader with a buffer of this size would.
constexpr size_t kMaxLineBytes = 64 * 1024;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

uint64_t PageSize(const TexEnv& env) {
  if (env.pageSize != 0) return env.pageSize;
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

utils::CommandRunner& Runner(const TexEnv& env) { return env.runner ? *env.runner : utils::SystemRunner(); }

const utils::JsonRecord<ScrubConfigurationType>& ScrubConfigurationRecord() {
  using T = ScrubConfigurationType;
  static const utils::JsonRecord<T::ScrubConfigType> config(
      "ScrubConfigType", {utils::JsonField("max_zmfc_process_memory_MB", &T::ScrubConfigType::MaxZmfcProcessMemoryMb)});
  static const utils::JsonRecord<T::ScrubConfigurationInner> inner(
      "ScrubConfigurationInner", {utils::JsonField("scrub_config", &T::ScrubConfigurationInner::ScrubConfig, config)});
  static const utils::JsonRecord<T> outer("ScrubConfigurationType",
                                          {utils::JsonField("scrub_configuration", &T::ScrubConfiguration, inner)});
  return outer;
}

// A JSON value printed the way a dynamically typed log field prints it.
std::string FormatAny(const nlohmann::json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return buf;
    }
    return v.dump();
  }
  std::string out = v.is_object() ? "map[" : "[";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ' ';
    first = false;
    if (v.is_object()) out += it.key() + ":";
    out += FormatAny(*it);
  }
  return out + "]";
}

}  // namespace

std::string FormatPathMappingEntry(const defs::PathMappingEntry& entry) {
  return "{Path:" + entry.Path + " DefValue:" + FormatAny(entry.DefValue) + " Filename:" + entry.Filename +
         " LocalSetPath:" + entry.LocalSetPath + " TransformCB:" + entry.TransformCB + "}";
}

bool isTexMemoryOverloaded(std::string_view profile, const policy::URLResolverMap& keyMap, const TexEnv& env) {
  auto logger = config::GetLogger();
  logger.Debug("msg", "called");
  const int32_t limit = getZmfcProcessMaxMemoryMb(profile, keyMap);
  memInfoType info;
  getOsMemoryInfo(info, env);
  const auto [consumed, count] = getConsumedZmfcMemory(env);
  logger.Debug("memInfo",
               "{total:" + std::to_string(info.total) + " available:" + std::to_string(info.available) +
                   " used:" + std::to_string(info.used) + "}",
               "zmfc_currently_used_memory_bytes", consumed, "zmfc_count", count, "max_zmfc_process_memory_MB", limit);
  const uint64_t current = SaturatingAdd(consumed, SaturatingMul(info.available, kMiB));
  // A negative limit is no limit: a 32-bit product read as unsigned would
  // turn it into a huge allowance and switch TeX off on every gateway.
  const uint64_t allowance = limit > 0 ? SaturatingMul(static_cast<uint64_t>(limit), count) : 0;
  // current < allowance MiB holds exactly when the whole MiB of current are
  // fewer, which avoids scaling the allowance to bytes past 64 bits.
  const uint64_t currentMb = current / kMiB;
  const bool overloaded = currentMb < allowance;
  logger.Debug("isMemoryOverloaded", overloaded, "currentAvailableMB", currentMb, "zmfcMaxConsumeMemoryMB", allowance);
  return overloaded;
}

int32_t getZmfcProcessMaxMemoryMb(std::string_view profile, const policy::URLResolverMap& keyMap) {
  auto logger = config::GetLogger();
  logger.Debug("msg", "called");
  const auto it = keyMap.find("scrub_configuration_veridane");
  if (it == keyMap.end()) {
    logger.Warn("msg", "couldn't find TeX's key path", "key", "scrub_configuration_veridane");
    return 0;
  }
  logger.Debug("scrubConfigurationKey", FormatPathMappingEntry(it->second));
  const utils::RawValue raw = utils::RawRead(profile, getPathArray(it->second.Path));
  if (raw.error) {
    logger.Warn("msg", "couldn't get scrub_configuration from profileData", "error", raw.error);
    return 0;
  }
  logger.Debug("scrubConfigurationJson", raw.value);
  ScrubConfigurationType scrub;
  if (utils::Error err = utils::DecodeJson(raw.value, ScrubConfigurationRecord(), scrub)) {
    logger.Warn("msg", "Error Unmarshal 'scrub_configuration'", "error", err);
    return 0;
  }
  const int32_t limit = scrub.ScrubConfiguration.ScrubConfig.MaxZmfcProcessMemoryMb;
  logger.Debug("scrub_configuration",
               "{ScrubConfiguration:{ScrubConfig:{MaxZmfcProcessMemoryMb:" + std::to_string(limit) + "}}}");
  return limit;
}

std::pair<uint64_t, uint64_t> getConsumedZmfcMemory(const TexEnv& env) {
  auto logger = config::GetLogger();
  logger.Debug("msg", "called");
  uint64_t bytes = 0;
  uint64_t count = 0;
  // Only standard output lists process ids; a warning on standard error is not a daemon.
  std::string warnings;
  utils::RunOptions options;
  options.error_output = &warnings;
  const auto [out, err] = Runner(env).RunWith({"pgrep", "-f", kDaemonPattern}, options);
  if (err) {
    logger.Warn("msg", "couldn't find file_convert's daemons", "error", err);
  } else {
    std::string_view rest = utils::TrimSpace(out);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (utils::TrimSpace(line).empty()) continue;
      bytes = SaturatingAdd(bytes, getProcessCurrentlyUsedBytes(std::string(line), env));
      ++count;
    }
  }
  logger.Debug("msg", "done", "zmfc_count", count, "used_memory", bytes);
  return {bytes, count};
}

uint64_t getProcessCurrentlyUsedBytes(const std::string& pid, const TexEnv& env) {
  auto logger = config::GetLogger();
  logger.Debug("msg", "called", "pid", pid);
  const uint64_t pageSize = PageSize(env);
  const std::string path = env.procRoot + "/" + pid + "/stat";
  const utils::FileContent file = utils::ReadWholeFile(path);
  if (file.error) {
    logger.Warn("msg", "couldn't read process' stat file", "proc_stat_file", path, "error", file.error);
    return 0;
  }
  // Fields are counted at single spaces, as the stat format writes them.
  std::vector<std::string_view> fields;
  std::string_view text = file.text;
  for (size_t start = 0;;) {
    const size_t sp = text.find(' ', start);
    fields.push_back(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (fields.size() < 24) {
    // "read too short file" for a line of too few fields, kept as written:
    // readers of the log match it.
    logger.Warn("msg", "read too short file", "content", file.text);
    return 0;
  }
  const std::optional<uint64_t> rss = ParseUint64(fields[23]);
  if (!rss) {
    logger.Warn("msg", "couldn't parse rss", "field", fields[23]);
    return 0;
  }
  logger.Debug("msg", "done", "proc_stat_file", path, "page_size", pageSize, "rss", *rss);
  return SaturatingMul(*rss, pageSize);
}

void getOsMemoryInfo(memInfoType& info, const TexEnv& env) {
  auto logger = config::GetLogger();
  logger.Debug("msg", "called");
  const std::string path = env.procRoot + "/meminfo";
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    logger.Warn("msg", "couldn't open /proc/meminfo", "error", utils::ErrnoError("open", path, errno));
    return;
  }
  uint64_t memFree = 0;
  uint64_t buffers = 0;
  uint64_t cached = 0;
  utils::Error readError;
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() > kMaxLineBytes) {
      readError = utils::Error("line longer than 64 KiB in " + path);
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // A line of another shape means the file is not what it is taken for:
      // keep what was read and leave the rest, with no fallback figures.
      // "panic occurred" though nothing panics, kept as written: readers of
      // the log match it.
      logger.Warn("msg", "panic occurred", "err", "line without a colon: " + line);
      return;
    }
    const std::string_view key = std::string_view(line).substr(0, colon);
    std::string value = line.substr(colon + 1, line.find(':', colon + 1) - (colon + 1));
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.size() >= 2 && value.compare(value.size() - 2, 2, "kb") == 0) value.resize(value.size() - 2);
    const std::optional<uint64_t> number = ParseUint64(utils::TrimSpace(value));
    if (!number) continue;
    const uint64_t mb = *number / 1024;
    if (key == "MemTotal") {
      info.total = mb;
    } else if (key == "MemAvailable") {
      info.available = mb;
    } else if (key == "MemFree") {
      memFree = mb;
    } else if (key == "Buffers") {
      buffers = mb;
    } else if (key == "Cached") {
      cached = mb;
    }
  }
  if (!readError && file.bad()) readError = utils::Error("read " + path + ": input/output error");
  // Older kernels have no MemAvailable; free plus caches is their estimate.
  if (info.available == 0) info.available = SaturatingAdd(SaturatingAdd(memFree, buffers), cached);
  // Clamped so that an inconsistent file cannot wrap around to a huge figure.
  info.used = info.total > info.available ? info.total - info.available : 0;
  if (readError) logger.Warn("msg", "error reading the file", "error", readError);
}

}  // namespace settings
