// Input: one letter naming the file, then its content:
//   c  the configuration file (config::Load)
//   p  the current-policy file (halvard::ReadCurrentPolicyType)
//   k  a mode key map (policy::InitKeysMap)
// The files are read strictly into records. Checks, beyond memory and
// undefined-behaviour faults: a current-policy file that reads without error
// reads back the same after it is written again, and a key map that loads
// holds only the default kinds a query can answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_check.h"
#include "halvard/current_policy.h"
#include "policy/mode.h"
#include "policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::MemFile file("record");
  static const utils::ProductPaths kPaths{"/gw", "/zm", "/gw"};
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  file.Set(input.substr(1));
  switch (input[0]) {
    case 'c': {
      auto [conf, err] = config::Load(file.path());
      FUZZ_CHECK(conf != nullptr);  // the file opens, so there is an object
      break;
    }
    case 'p': {
      auto [current, err] = halvard::ReadCurrentPolicyType(file.path(), kPaths);
      if (err) break;
      auto [name, name_err] = policy::ModeToStr(current.mode);
      FUZZ_CHECK(!name_err);
      file.Set(halvard::EncodeCurPolicyFile({name, current.state_dir, current.updates_dir}));
      auto [again, again_err] = halvard::ReadCurrentPolicyType(file.path(), kPaths);
      FUZZ_CHECK(!again_err);
      FUZZ_CHECK(again.mode == current.mode);
      FUZZ_CHECK(again.state_dir == current.state_dir);
      FUZZ_CHECK(again.updates_dir == current.updates_dir);
      break;
    }
    case 'k': {
      auto [keys, err] = policy::InitKeysMap(file.path());
      for (const auto& [key, entry] : keys) FUZZ_CHECK(entry.DefValue.is_string() || entry.DefValue.is_object());
      break;
    }
    default:
      break;
  }
  return 0;
}
