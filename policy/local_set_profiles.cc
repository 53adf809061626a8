/*
 * Builds one value table per profile of the local set and answers queries on it.
 * CreateLocalSetProfiles reads local.set through the tracker and gathers each malware profile by
 * id through SaveProfileInRawProfilesMap. For every key of the key map, it searches the key's
 * local-set path in the profile's own data or in the whole document, and records the outcome
 * through HandlePolicyLookupResult. The two query functions only read the built table, running a
 * key's transform at query time or marking defaulted values.
 */
#include "policy/local_set_profiles.h"

#include <charconv>
#include <utility>

#include "config/config.h"
#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "transform/transform.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"
#include "utils/paths.h"

namespace policy {

namespace {

constexpr char kNullProfilesMap[] = "null profiles map";
constexpr char kLocalSet[] = "local.set";
// A local-set path whose first part starts with this text is searched in the profile's own data,
// with that part dropped.
constexpr std::string_view kProfilePrefix = "$PROFILE";

// A signed decimal integer with an optional sign and nothing else; one that
// does not fit a profile id is refused like any other bad text.
std::optional<ProfileID> ParseProfileID(std::string_view text) {
  // from_chars takes a leading minus but no plus, so a plus is stripped here: "+5" gives 5, "-5"
  // gives -5, and "+-5" is refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  ProfileID id = 0;
  // A value out of ProfileID's range sets ec, and trailing text such as "12a" leaves end short;
  // both are refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

utils::Result<std::optional<ProfilesMap>> CreateLocalSetProfiles(const URLResolverMap& key_map,
                                                                 const std::string& state_dir,
                                                                 const utils::ProductPaths& paths,
                                                                 tolvane_wrapper::Tracker& tracker) {
  const utils::Logger logger = config::GetLogger();
  if (utils::Error err = utils::EnsureDir(paths.Gw("/rez/traditional_files"))) {
    return {std::nullopt, std::move(err)};
  }
  auto [document, read_err] = tracker.ReadJSON(kLocalSet, state_dir, "");
  if (read_err) return {std::nullopt, std::move(read_err)};

  RawProfilesMap raw;
  const utils::SearchResult list = utils::SearchJsonPath(document, {"additional_settings", "malware_profiles"});
  // Any other kind, an absent list included, gives no profiles and so an empty table.
  if (list.kind == utils::ValueKind::kArray) {
    // A malformed element ends the list; the profiles before it are kept.
    (void)utils::VisitElements(
        list.value, [&raw](std::string_view element, utils::ValueKind) { SaveProfileInRawProfilesMap(raw, element); });
  }

  const bool debug = logger.Enabled(utils::LogLevel::kDebug);
  ProfilesMap result;
  // Each profile gets an entry for every key of key_map, whether or not its path found anything.
  for (const auto& [id, profile_raw] : raw) {
    Profile profile{profile_raw.name, {}};
    logger.Info("profile", profile_raw.name, "profile_id", id);
    for (const auto& [key, entry] : key_map) {
      utils::KeyPath parts = utils::SplitKeyPath(entry.LocalSetPath);
      if (debug) logger.Debug("key", key);
      utils::SearchResult found;
      if (parts.front().starts_with(kProfilePrefix)) {
        parts.erase(parts.begin());
        found = utils::SearchJsonPath(profile_raw.data, parts);
      } else {
        found = utils::SearchJsonPath(document, parts);
      }
      ProfileEntry value;
      // Set even when nothing was found; HandlePolicyLookupResult then replaces it with the
      // default text.
      value.Value = std::string(found.value);
      ProfileEntry done = HandlePolicyLookupResult(found.kind, entry, std::move(value));
      if (debug) logger.Debug("path", entry.LocalSetPath, "value", done.Value);
      profile.Policy[key] = std::move(done);
    }
    result[id] = std::move(profile);
  }
  return {std::move(result), {}};
}

// Each member of element is one profile: its name is the member name, its value the attribute
// array searched for profile_id.
void SaveProfileInRawProfilesMap(RawProfilesMap& raw, std::string_view element) {
  // Anything but an object holds no profiles; its error says nothing more.
  (void)utils::VisitMembers(element, [&raw](std::string_view name, std::string_view value, utils::ValueKind) {
    // Without any profile_id attribute the id stays -1, so several such profiles share -1 and only
    // the last is kept.
    ProfileID id = -1;
    (void)utils::VisitElements(value, [&id](std::string_view item, utils::ValueKind) {
      const utils::RawValue found = utils::RawRead(item, {"profile_id"});
      if (found.kind == utils::ValueKind::kNotFound) return;
      // Each attribute with profile_id overwrites id, so the last one wins, and a later valid one
      // undoes the 0 set for a bad one.
      if (auto parsed = ParseProfileID(found.value)) {
        id = *parsed;
      } else {
        // Named after a parse that is not what runs here, kept as written:
        // readers of the log match it.
        config::GetLogger("SaveProfileInRawProfilesMap").Error("error", "strconv.Atoi() failed");
        id = 0;
      }
    });
    // A later profile with an id already present replaces the earlier one.
    raw[id] = RawProfile{std::string(value), std::string(name)};
    // No error, so VisitMembers goes on to the next profile.
    return utils::Error();
  });
}

// The transform name is always copied; the default reaches the transform only for object, array or
// boolean results, and replaces Value only when nothing was found.
ProfileEntry HandlePolicyLookupResult(utils::ValueKind kind, const defs::PathMappingEntry& entry, ProfileEntry value) {
  std::string def = GetDefaultString(entry.DefValue);
  value.transformFuncName = entry.TransformCB;
  const bool structured =
      kind == utils::ValueKind::kObject || kind == utils::ValueKind::kArray || kind == utils::ValueKind::kBoolean;
  // Example: a string found with a transform leaves defaultedString empty; an object found with
  // one carries the default text.
  if (structured && !entry.TransformCB.empty()) value.defaultedString = def;
  if (kind == utils::ValueKind::kNotFound) {
    value.isDefault = true;
    value.Value = std::move(def);
  }
  return value;
}

// An object whose encoding fails also gives the empty text.
std::string GetDefaultString(const nlohmann::json& def) {
  if (def.is_string()) return def.get<std::string>();
  if (def.is_object()) {
    auto [text, err] = utils::EncodeAny(def);
    if (!err) return std::move(text);
  }
  return "";
}

utils::Result<std::string> GetLocalSetProfileValue(ProfileID id, const std::string& key, const ProfilesMap* profiles,
                                                   const utils::ProductPaths& paths) {
  if (profiles == nullptr) return {"", utils::Error(kNullProfilesMap)};
  const auto profile = profiles->find(id);
  // "not exists" in both texts, kept as written: callers and readers of the
  // log match them.
  if (profile == profiles->end()) return {"", utils::Error("Profile id not exists")};
  const auto entry = profile->second.Policy.find(key);
  if (entry == profile->second.Policy.end()) return {"", utils::Error("Key not exists in map. key=" + key)};
  const ProfileEntry& e = entry->second;
  // A transform takes precedence over the default marking: a defaulted value reaches the transform
  // without "default: ".
  if (!e.transformFuncName.empty()) {
    return {transform::TransformJson(e.transformFuncName, config::GetLogger(), e.defaultedString, e.Value, paths), {}};
  }
  if (e.isDefault) return {"default: " + e.Value, {}};
  return {e.Value, {}};
}

utils::Result<std::optional<std::vector<std::string>>> GetLocalSetAllProfilesValue(const std::string& key,
                                                                                   const ProfilesMap* profiles,
                                                                                   const utils::ProductPaths& paths) {
  if (profiles == nullptr) return {std::nullopt, utils::Error(kNullProfilesMap)};
  // One slot per profile: ids 0, 1 and 5 give three slots, 5 is left out and slot 2 stays empty.
  std::vector<std::string> list(profiles->size());
  for (const auto& [id, profile] : *profiles) {
    auto [text, err] = GetLocalSetProfileValue(id, key, profiles, paths);
    // One profile's error, such as a key missing from its table, fails the whole list.
    if (err) return {std::nullopt, std::move(err)};
    // Ids are expected to be 0 to n-1; any other id has no slot to fill.
    if (id < 0 || static_cast<size_t>(id) >= list.size()) {
      config::GetLogger().Warn("msg", "profile id has no index in the list", "profile_id", id);
      continue;
    }
    list[static_cast<size_t>(id)] = std::move(text);
  }
  return {std::move(list), {}};
}

}  // namespace policy
