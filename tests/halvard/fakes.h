/*
 * Provides a profiles handler for tests whose public fields hold what each override returns, so a
 * test sets them before handing it to a Manager. By default it is in VERIDANE mode, with an empty
 * key map, no policy JSON, one profile named "Recommended" and a fixed collector report. Optional
 * fields that are left empty or reset make their getters return null. MakeManager wraps the
 * handler in a Manager, and Entry builds a key-map entry.
 */
#pragma once

// A profiles handler whose answers a test sets directly.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/profiles_handler.h"

namespace halvard_test {

class FakeProfiles : public policy::ProfilesHandler {
 public:
  policy::Mode mode = policy::kModeVeridane;
  // Calling reset() makes GetURLResolverMap return nullptr; the default empty map is not null.
  std::optional<policy::URLResolverMap> map = policy::URLResolverMap{};
  std::optional<std::string> json;
  // The map is keyed by (profile id, key); a missing pair fails with "profile <id> not found", so
  // id 3 gives "profile 3 not found".
  std::map<std::pair<policy::ProfileID, std::string>, std::string> profile_values;
  std::optional<std::vector<std::string>> all_values;
  // When this is non-empty, GetLocalSetAllProfilesValue fails with this text and all_values is
  // ignored.
  std::string all_error;
  std::string collector = R"({"r":1})";
  std::string name = "Recommended";
  int64_t profiles = 1;

  utils::Result<std::string> GetCollectorJson() const override { return {collector, {}}; }
  utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(
      const std::string&) const override {
    if (!all_error.empty()) return {std::nullopt, utils::Error(all_error)};
    return {all_values, {}};
  }
  utils::Result<std::string> GetLocalSetProfileValue(policy::ProfileID id, const std::string& key) const override {
    auto it = profile_values.find({id, key});
    if (it == profile_values.end()) return {"", utils::Error("profile " + std::to_string(id) + " not found")};
    return {it->second, {}};
  }
  policy::Mode GetMode() const override { return mode; }
  int64_t GetNumOfProfiles() const override { return profiles; }
  // Points into json itself, and is null while json is unset.
  const std::string* GetPolicyJSON() const override { return json ? &*json : nullptr; }
  utils::Result<std::string> GetProfileName() const override { return {name, {}}; }
  const policy::URLResolverMap* GetURLResolverMap() const override { return map ? &*map : nullptr; }
};

// The returned Manager takes ownership of the profiles handler.
inline std::unique_ptr<policy::Manager> MakeManager(std::unique_ptr<FakeProfiles> profiles) {
  auto m = std::make_unique<policy::Manager>();
  m->Profile = std::move(profiles);
  return m;
}

// The transform and local-set path default to empty.
inline defs::PathMappingEntry Entry(std::string path, nlohmann::json def, std::string transform = "",
                                    std::string local_set = "") {
  defs::PathMappingEntry e;
  e.Path = std::move(path);
  e.DefValue = std::move(def);
  e.TransformCB = std::move(transform);
  e.LocalSetPath = std::move(local_set);
  return e;
}

}  // namespace halvard_test
