/*
 * Implements the traditional-mode profiles handler. Load checks the traditional-policy switch,
 * registers the global policy files directory with the tracker, reads the key map and builds the
 * local-set profiles through the tracker. The resulting handler stores these as const members and
 * answers profile queries by passing its table to the shared policy:: functions. An inactive
 * handler holds no table and refuses those queries with kDeactivated.
 */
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

// Every handler built through this public constructor is active; only Inactive sets the flag.
TraditionalModeHandler::TraditionalModeHandler(std::optional<ProfilesMap> profiles, URLResolverMap keys,
                                               utils::ProductPaths paths)
    : TraditionalModeHandler(std::move(profiles), std::move(keys), std::move(paths), false) {}

TraditionalModeHandler::TraditionalModeHandler(std::optional<ProfilesMap> profiles, URLResolverMap keys,
                                               utils::ProductPaths paths, bool inactive)
    : profiles_(std::move(profiles)), keys_(std::move(keys)), inactive_(inactive), paths_(std::move(paths)) {}

std::unique_ptr<const TraditionalModeHandler> TraditionalModeHandler::Inactive() {
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<const TraditionalModeHandler>(
      new TraditionalModeHandler(std::nullopt, {}, utils::ProductPaths{}, true));
}

utils::Result<std::string> TraditionalModeHandler::GetCollectorJson() const {
  // "diagnosis are", kept as written: callers match it.
  return {"", utils::Error("diagnosis are not supported on traditional mode")};
}

utils::Result<std::optional<std::vector<std::string>>> TraditionalModeHandler::GetLocalSetAllProfilesValue(
    const std::string& key) const {
  if (inactive_) return {std::nullopt, utils::Error(kDeactivated)};
  // A missing table is passed on as nullptr, so the shared function decides what a query answers
  // when no profiles were built.
  return policy::GetLocalSetAllProfilesValue(key, profiles_ ? &*profiles_ : nullptr, paths_);
}

utils::Result<std::string> TraditionalModeHandler::GetLocalSetProfileValue(ProfileID id, const std::string& key) const {
  if (inactive_) return {"", utils::Error(kDeactivated)};
  return policy::GetLocalSetProfileValue(id, key, profiles_ ? &*profiles_ : nullptr, paths_);
}

Mode TraditionalModeHandler::GetMode() const { return kModeTraditional; }

// Unlike the other queries, an inactive handler or a missing table reports zero profiles rather
// than an error.
int64_t TraditionalModeHandler::GetNumOfProfiles() const {
  if (inactive_ || !profiles_) return 0;
  return static_cast<int64_t>(profiles_->size());
}

// This mode assembles no policy document, so there is none to expose.
const std::string* TraditionalModeHandler::GetPolicyJSON() const { return nullptr; }

utils::Result<std::string> TraditionalModeHandler::GetProfileName() const {
  if (inactive_) return {"", utils::Error(kDeactivated)};
  // No profiles is the text null, not [], which is what clients expect.
  if (!profiles_ || profiles_->empty()) return {"null", {}};
  utils::JsonWriter w;
  w.BeginArray();
  // The entries follow the iteration order of ProfilesMap, one object per profile holding its id
  // and Name.
  for (const auto& [id, profile] : *profiles_) {
    w.BeginObject().Key("id").Int(id).Key("Name").String(profile.Name).EndObject();
  }
  w.EndArray();
  return w.Finish();
}

const URLResolverMap* TraditionalModeHandler::GetURLResolverMap() const { return nullptr; }

utils::Result<std::unique_ptr<const TraditionalModeHandler>> TraditionalModeHandler::Load(
    const std::string& state_dir, const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker) {
  utils::PrintLine("loading traditional policy...");
  const utils::Logger logger = config::GetLogger();
  logger.Info("msg", "TraditionalModeHandler.Load Start");
  // With the switch off, Load still succeeds: it answers an inactive handler and no error, having
  // read nothing and left the tracker untouched.
  if (!config::GetIsTraditionalPolicyEnabled()) {
    logger.Warn("warning", "traditional policy is disabled");
    return {Inactive(), {}};
  }
  // A watcher that cannot start only delays set-file updates; the local set
  // is still read below.
  static_cast<void>(tracker.Update("/rez/global_policy_files/"));
  // A key map that cannot be read fails the whole load and no handler is answered.
  auto [keys, err] = InitKeysMap(paths.Gw("/conf/VexalTraditionalModeMap"));
  if (err) return {nullptr, std::move(err)};
  logger.Info("msg", "TraditionalModeHandler.Load InitKeysMap done");
  // The tracker is passed on so that the local set's files are read through it, as the registered
  // directory is.
  auto [profiles, profiles_err] = CreateLocalSetProfiles(keys, state_dir, paths, tracker);
  if (profiles_err) return {nullptr, std::move(profiles_err)};
  // paths is copied into the handler because the profiles' transforms run on it later, after
  // Load's arguments are gone.
  return {std::make_unique<const TraditionalModeHandler>(std::move(profiles), std::move(keys), paths), {}};
}

}  // namespace policy
