#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "transform/file_types_db.h"
#include "transform/transform.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/loopback_client.h"

namespace transform {

// Member name to any JSON value; none when the data had no configuration,
// which is written back as null.
struct ScrubConfigurationType {
  std::optional<std::map<std::string, nlohmann::json>> ScrubConfiguration;  // JSON "scrub_configuration"
};

namespace {

const utils::JsonRecord<ScrubConfigurationType>& ScrubConfigurationRecord() {
  static const utils::JsonRecord<ScrubConfigurationType> record(
      "ScrubConfigurationType",
      {
          utils::JsonField("scrub_configuration", &ScrubConfigurationType::ScrubConfiguration),
      });
  return record;
}

// The extraction engine's number for an action; "InspectAndConvert" is not a
// common action but the engine knows it.
std::optional<int> getActionFromCommonAction(const std::string& action) {
  if (action == "InspectAndClean") return 1;
  if (action == "InspectAndConvert") return 2;
  return std::nullopt;
}

std::string Compact(const nlohmann::json& value) { return utils::EncodeAny(value).value; }

// Extension to extraction action number, from the policy's flat file-type
// action object; none when it cannot be fetched or decoded.
std::optional<std::map<std::string, int>> generateFileTypesMap() {
  const utils::Logger logger = config::GetLogger();
  logger.Debug("msg", "called");
  const auto [answer, fetch_err] = utils::GetVexalItem("policy", "policy_file_types_actions");
  if (!answer) {
    logger.Warn("msg", "Error getting policy_file_types_actions");
    return std::nullopt;
  }
  FileTypeActionsListType actions;
  if (const utils::Error err = utils::DecodeJson(*answer, FileTypeActionsListCodec(), actions)) {
    logger.Warn("msg", kActionsUndecodable, "error", err);
    return std::nullopt;
  }
  std::map<std::string, int> table;
  for (const auto& [uid, entry] : actions) {
    const std::optional<int> number = getActionFromCommonAction(entry.Action.CommonAction);
    if (!number) continue;
    // The extensions are a list passed as such, which the log format writes
    // as "unsupported value type"; kept so: readers of the log match it.
    logger.Debug("uid", uid, "extensions", utils::LogValue::Unsupported(), "action", entry.Action.CommonAction);
    for (const std::string& extension : entry.Extensions) table.insert_or_assign(extension, *number);
  }
  return table;
}

std::vector<std::string> generateFileTypesList() {
  const utils::Logger logger = config::GetLogger();
  logger.Debug("msg", "called");
  std::vector<std::string> list;
  const auto table = generateFileTypesMap();
  if (!table) return list;
  for (const auto& [extension, number] : *table) {
    logger.Debug("extension", extension);
    list.push_back(extension);
  }
  return list;
}

// A profile that is not an object has no settings to rewrite and nothing
// sound to answer, so the whole value falls back to the caller's default.
nlohmann::json& ProfileObject(nlohmann::json& value, const std::string& what) {
  if (!value.is_object()) throw std::runtime_error(what + " is not an object");
  return value;
}

void overrideScrubProfileFileTypes(nlohmann::json& profiles) {
  const utils::Logger logger = config::GetLogger();
  // The dump may be large; build it only when it is written.
  if (logger.Enabled(utils::LogLevel::kDebug)) logger.Debug("scrubProfiles", Compact(profiles));
  for (auto& [name, value] : profiles.items()) {
    logger.Debug("profile", name, "msg", "iterating");
    const auto table = generateFileTypesMap();
    nlohmann::json& profile = ProfileObject(value, "scrub profile " + name);
    if (!profile.contains("file_types_web")) {
      // "doesn't contains" here and below, kept as written: readers of the log
      // match it.
      logger.Info("profile", name, "msg", "profile doesn't contains file_types_web key");
      continue;
    }
    nlohmann::json web = nullptr;
    if (table) {
      web = nlohmann::json::object();
      for (const auto& [extension, number] : *table) web[extension] = number;
    }
    profile["file_types_web"] = web;
    logger.Debug("profile", name, "file_types_web", Compact(web));
  }
}

void overrideScrubCiProfileFileTypes(nlohmann::json& profiles) {
  const utils::Logger logger = config::GetLogger();
  if (logger.Enabled(utils::LogLevel::kDebug)) logger.Debug("scrubCiProfiles", Compact(profiles));
  for (auto& [name, value] : profiles.items()) {
    logger.Debug("profile", name, "msg", "iterating");
    const std::vector<std::string> list = generateFileTypesList();
    nlohmann::json& profile = ProfileObject(value, "scrub CI profile " + name);
    if (!profile.contains("scrub_enabled_file_types")) {
      logger.Info("profile", name, "msg", "profile doesn't contains scrub_enabled_file_types key");
      continue;
    }
    const nlohmann::json enabled = list;
    profile["scrub_enabled_file_types"] = enabled;
    logger.Debug("profile", name, "scrub_enabled_file_types", Compact(enabled));
  }
}

void overrideFileTypes(std::map<std::string, nlohmann::json>& configuration) {
  const utils::Logger logger = config::GetLogger();
  logger.Debug("msg", "called");
  if (const auto it = configuration.find("scrub_profiles"); it != configuration.end()) {
    overrideScrubProfileFileTypes(ProfileObject(it->second, "scrub_profiles"));
  } else {
    logger.Warn("msg", "can't get scrub_profiles");
  }
  if (const auto it = configuration.find("scrub_ci_profiles"); it != configuration.end()) {
    overrideScrubCiProfileFileTypes(ProfileObject(it->second, "scrub_ci_profiles"));
  } else {
    logger.Warn("msg", "can't get scrub_ci_profiles");
  }
  logger.Debug("msg", "Done");
}

}  // namespace

std::string JsonTransformFunc::TexConfigurationTransform(const std::string& data, const std::string& param,
                                                         const utils::Logger&) {
  const utils::Logger logger = config::GetLogger();
  logger.Debug("msg", "called");
  ScrubConfigurationType scrub;
  if (const utils::Error err = utils::DecodeJson(data, ScrubConfigurationRecord(), scrub)) {
    logger.Error("msg", "Error Unmarshal current scrub_configuration scheme: " + err.message());
    return param;
  }
  std::map<std::string, nlohmann::json> none;
  overrideFileTypes(scrub.ScrubConfiguration ? *scrub.ScrubConfiguration : none);
  return utils::EncodeJson(scrub, ScrubConfigurationRecord(), utils::JsonIndent{}).value;
}

}  // namespace transform
