/*
 * Answers mode NONE queries from a key map alone. Load reads $GWDIR/conf/VexalNoneModeMap through
 * InitKeysMap and wraps the keys in a handler; every other query answers a fixed value or error
 * without reading any policy.
 */
#include "policy/none_mode_handler.h"

#include <utility>

#include "config/config.h"
#include "policy/policy.h"
#include "utils/strings.h"

namespace policy {

NoneModeHandler::NoneModeHandler(URLResolverMap keys) : keys_(std::move(keys)) {}

utils::Result<std::string> NoneModeHandler::GetCollectorJson() const {
  // "diagnosis are", kept as written: callers match it.
  return {"", utils::Error("diagnosis are not supported on None (TP Off) mode")};
}

utils::Result<std::optional<std::vector<std::string>>> NoneModeHandler::GetLocalSetAllProfilesValue(
    const std::string& /*key*/) const {
  return {std::nullopt, utils::Error("not supported on None (TP Off) mode")};
}

utils::Result<std::string> NoneModeHandler::GetLocalSetProfileValue(ProfileID /*id*/,
                                                                    const std::string& /*key*/) const {
  // Unlike the other profile queries, this answers empty text and no error for any id and key.
  return {"", {}};
}

Mode NoneModeHandler::GetMode() const { return kModeNone; }

int64_t NoneModeHandler::GetNumOfProfiles() const { return 0; }

// There is no policy document in this mode.
const std::string* NoneModeHandler::GetPolicyJSON() const { return nullptr; }

utils::Result<std::string> NoneModeHandler::GetProfileName() const {
  return {"", utils::Error("profiles are not supported on None (TP Off) mode")};
}

// The key map is the only data this handler holds; the pointer lives as long as the handler.
const URLResolverMap* NoneModeHandler::GetURLResolverMap() const { return &keys_; }

utils::Result<std::unique_ptr<const NoneModeHandler>> NoneModeHandler::Load(const utils::ProductPaths& paths) {
  utils::PrintLine("loading none (TP Off) policy...");
  config::GetLogger().Info("msg", "NoneModeHandler.Load Start");
  // InitKeysMap can answer keys together with a decode error; any error here drops those keys and
  // fails the load.
  auto [keys, err] = InitKeysMap(paths.Gw("/conf/VexalNoneModeMap"));
  if (err) return {nullptr, std::move(err)};
  return {std::make_unique<const NoneModeHandler>(std::move(keys)), {}};
}

}  // namespace policy
