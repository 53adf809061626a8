#include "policy/mode.h"

namespace policy {

utils::Result<Mode> StrToMode(std::string_view name) {
  if (name == "NONE") return {kModeNone, {}};
  if (name == "TRADITIONAL") return {kModeTraditional, {}};
  if (name == "VERIDANE") return {kModeVeridane, {}};
  // The blank before the colon, kept as written: callers and readers of the
  // log match it.
  return {0, utils::Error("illegal policy mode :" + std::string(name) +
                          " (supported modes are NONE, TRADITIONAL and VERIDANE).")};
}

utils::Result<std::string> ModeToStr(Mode mode) {
  switch (mode) {
    case kModeNone:
      return {"NONE", {}};
    case kModeTraditional:
      return {"TRADITIONAL", {}};
    case kModeVeridane:
      return {"VERIDANE", {}};
    default:
      return {"INVALID", utils::Error("illegal policy mode (supported modes are NONE, TRADITIONAL and VERIDANE).")};
  }
}

}  // namespace policy
