#pragma once

// The memory rule of the Threat Extraction activation: are the file-conversion
// daemons allowed more memory than the gateway can give them?
//
// No failure reaches the caller: each one is logged at warn level and makes
// its figure 0, which in the end means "memory is not short". Nothing is
// cached; every call reads the profile, the process list and /proc afresh.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "policy/settings/settings.h"
#include "utils/process.h"

namespace settings {

// Where the check looks, so that tests point it at a fake /proc tree and a
// fake `pgrep`. The defaults are the real system.
struct TexEnv {
  // Runs `pgrep` and the gateway command; nullptr means utils::SystemRunner().
  utils::CommandRunner* runner = nullptr;
  // Stands for "/proc" in "/proc/meminfo" and "/proc/<pid>/stat".
  std::string procRoot = "/proc";
  // The memory page size in bytes; 0 means the system's.
  uint64_t pageSize = 0;
};

// The system's memory in MiB (the kB figures of meminfo divided by 1024).
struct memInfoType {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
};

// Decoding target of the per-daemon limit in the profile.
struct ScrubConfigurationType {
  struct ScrubConfigType {
    int32_t MaxZmfcProcessMemoryMb = 0;  // "max_zmfc_process_memory_MB"
  };
  struct ScrubConfigurationInner {
    ScrubConfigType ScrubConfig;  // "scrub_config"
  };
  ScrubConfigurationInner ScrubConfiguration;  // "scrub_configuration"
};

// True when the daemons' current memory plus the available memory is below
// the per-daemon limit times the number of daemons. A limit of 0 or less, or
// no daemon, is never short.
bool isTexMemoryOverloaded(std::string_view profile, const policy::URLResolverMap& keyMap, const TexEnv& env = {});

// The per-daemon limit in MiB from the profile at the "scrub_configuration_veridane"
// entry's path; 0 when it cannot be found or decoded.
int32_t getZmfcProcessMaxMemoryMb(std::string_view profile, const policy::URLResolverMap& keyMap);

// The resident bytes of all file-conversion daemons and their count.
std::pair<uint64_t, uint64_t> getConsumedZmfcMemory(const TexEnv& env = {});

// The resident bytes of one process; 0 when its stat file cannot be read or parsed.
uint64_t getProcessCurrentlyUsedBytes(const std::string& pid, const TexEnv& env = {});

// Fills info (expected all 0) from <procRoot>/meminfo.
void getOsMemoryInfo(memInfoType& info, const TexEnv& env = {});

// A key-map entry printed with its field names for a log record:
// {Path:... DefValue:... Filename:... LocalSetPath:... TransformCB:...},
// a null DefValue as <nil>.
std::string FormatPathMappingEntry(const defs::PathMappingEntry& entry);

}  // namespace settings
