#pragma once

// The policy modes and their names.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace policy {

// 0 is no mode (a failed conversion); any value but 1-3 is named "INVALID".
using Mode = int32_t;
inline constexpr Mode kModeNone = 1;
inline constexpr Mode kModeTraditional = 2;
inline constexpr Mode kModeVeridane = 3;

// Exact, case-sensitive: "NONE", "TRADITIONAL", "VERIDANE".
utils::Result<Mode> StrToMode(std::string_view name);
utils::Result<std::string> ModeToStr(Mode mode);

}  // namespace policy
