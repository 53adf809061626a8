#include "policy/traditional_mode_handler.h"

#include <utility>

#include "config/config.h"
#include "policy/policy.h"
#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "utils/json_encode.h"
#include "utils/strings.h"

namespace policy {

namespace {
constexpr char kDeactivated[] = "traditional mode was deactivated via configuration file.";
}  // namespace

utils::Result<std::string> TraditionalModeHandler::GetCollectorJson() const {
  return {"", utils::Error("diagnosis are not supported on traditional mode")};
}

utils::Result<std::optional<std::vector<std::string>>> TraditionalModeHandler::GetLocalSetAllProfilesValue(
    const std::string& key) const {
  if (inactive) return {std::nullopt, utils::Error(kDeactivated)};
  return policy::GetLocalSetAllProfilesValue(key, profiles ? &*profiles : nullptr, paths_);
}

utils::Result<std::string> TraditionalModeHandler::GetLocalSetProfileValue(ProfileID id, const std::string& key) const {
  if (inactive) return {"", utils::Error(kDeactivated)};
  return policy::GetLocalSetProfileValue(id, key, profiles ? &*profiles : nullptr, paths_);
}

Mode TraditionalModeHandler::GetMode() const { return kModeTraditional; }

int64_t TraditionalModeHandler::GetNumOfProfiles() const {
  if (inactive || !profiles) return 0;
  return static_cast<int64_t>(profiles->size());
}

const std::string* TraditionalModeHandler::GetPolicyJSON() const { return nullptr; }

utils::Result<std::string> TraditionalModeHandler::GetProfileName() const {
  if (inactive) return {"", utils::Error(kDeactivated)};
  // No profiles is the text null, not [], which is what clients expect.
  if (!profiles || profiles->empty()) return {"null", {}};
  utils::JsonWriter w;
  w.BeginArray();
  for (const auto& [id, profile] : *profiles) {
    w.BeginObject().Key("id").Int(id).Key("Name").String(profile.Name).EndObject();
  }
  w.EndArray();
  return w.Finish();
}

const URLResolverMap* TraditionalModeHandler::GetURLResolverMap() const { return nullptr; }

utils::Error TraditionalModeHandler::Load(const std::string& state_dir, const std::string& /*updates_dir*/) {
  utils::PrintLine("loading traditional policy...");
  const utils::Logger logger = config::GetLogger();
  logger.Info("msg", "TraditionalModeHandler.Load Start");
  if (!config::GetIsTraditionalPolicyEnabled()) {
    logger.Warn("warning", "traditional policy is disabled");
    inactive = true;
    return {};
  }
  // A watcher that cannot start only delays set-file updates; the local set
  // is still read below.
  (void)tracker_->Update("/rez/global_policy_files/");
  auto [keys, err] = InitKeysMap(paths_.Gw("/conf/VexalTraditionalModeMap"));
  URLsToPath = std::move(keys);
  if (err) return err;
  logger.Info("msg", "TraditionalModeHandler.Load InitKeysMap done");
  auto built = CreateLocalSetProfiles(URLsToPath, state_dir, paths_, *tracker_);
  profiles = std::move(built.value);
  return built.error;
}

}  // namespace policy
