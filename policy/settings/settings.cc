#include "policy/settings/settings.h"

#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "policy/settings/tex_activation.h"
#include "utils/strings.h"

namespace settings {

namespace {

constexpr char kAdvancedSource[] = "data/simplified_tp_dc/data/additionalSettings/advancedSettings";
constexpr char kBladesActivation[] =
    "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings/generalPolicy/"
    "bladesActivation";
constexpr char kBlades[] = "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings/blades";

// The length of the profile text kept in the final debug record.
constexpr int64_t kProfileLogLength = 64;

}  // namespace

utils::KeyPath getPathArray(std::string_view path) { return utils::SplitKeyPath(path); }

SourceReader::SourceReader(std::string_view settings_policy, std::string_view scope) : policy_(settings_policy) {
  if (scope.empty()) return;
  // The object is scanned whole here, so a scope that is not well-formed
  // leaves every read to the whole path, whose walk may stop before the
  // fault and answer as it always did.
  const utils::RawValue found = utils::RawRead(policy_, getPathArray(scope));
  if (found.error || found.kind != utils::ValueKind::kObject) return;
  scope_prefix_ = std::string(scope) + "/";
  scope_object_ = found.value;
}

utils::RawValue SourceReader::Read(std::string_view path) const {
  // Splitting at every "/" makes the components of the scope and of the rest
  // those of the whole path, and the walk inside an object is the walk that
  // the whole path takes once it reaches that object.
  if (scope_object_ && path.size() > scope_prefix_.size() && path.starts_with(scope_prefix_)) {
    return utils::RawRead(*scope_object_, getPathArray(path.substr(scope_prefix_.size())));
  }
  return utils::RawRead(policy_, getPathArray(path));
}

utils::Result<std::string> ProfileValueText(const utils::RawValue& source, std::string converted) {
  // A string put back between its quotes is the very token the settings
  // policy holds, so it ends where it ended there; it passes byte for byte,
  // whatever its escapes and bytes.
  if (source.kind == utils::ValueKind::kString && converted.size() == source.value.size() + 2 &&
      converted.front() == '"' && converted.back() == '"' &&
      std::string_view(converted).substr(1, source.value.size()) == source.value) {
    return {std::move(converted), {}};
  }
  if (nlohmann::json::accept(converted)) return {std::move(converted), {}};
  if (source.kind == utils::ValueKind::kString && converted == source.value) {
    std::string quoted = "\"" + converted + "\"";
    if (nlohmann::json::accept(quoted)) return {std::move(quoted), {}};
  }
  return {std::string(), utils::Error("not a JSON value: " + converted)};
}

settingsTable initAdvancedSettingsPathMapper() {
  const std::string a = kAdvancedSource;
  const std::string b = kBladesActivation;
  const std::string blades = kBlades;
  const std::string v = blades + "/antiVirus";
  const std::string t = blades + "/threatEmulation";
  const std::string z = blades + "/zeroPhishing";
  const std::string d = blades + "/antiBot/advancedDns";

  auto plain = std::make_shared<const defaultConverter>();
  auto optimized = std::make_shared<const strictStringConverter>(std::map<std::string, std::string>{
      {"Rapid delivery", "pass"},
      {"Maximum security", "hold"},
  });

  settingsTable table = {
      {"bladeActivationTe", {a + "/sandboxActivation", b + "/threatEmulation", plain}},
      {"avArchiveSupport", {a + "/archivedFilesDeepScan", v + "/fileTypes/EnableArchiveScanning", plain}},
      {"policyOptimizedFor", {a + "/policyOptimizedFor", t + "/hold/globalMode", optimized}},
      {"clickTimeZphActivation", {a + "/clickTimeZeroPhishingActivation", z + "/clickTimeZeroPhishingEnabled", plain}},
  };
  // The advanced DNS controls are addressed by object keys "0" to "8", in
  // this order.
  static constexpr const char* kDnsControls[] = {
      "dgaDetection",    "dnsDomainTunneling",  "fastFluxAttackDetection",  "nxnsAttackDetection",
      "danglingDomains", "newlyCreatedDomains", "domainsSeenForTheLstTime", "dnsOverHttps",
      "dnsOverTls",
  };
  int index = 0;
  for (const char* name : kDnsControls) {
    table.emplace(name, settingsMap{a + "/" + name, d + "/controls/" + std::to_string(index) + "/enabled", plain});
    ++index;
  }
  return table;
}

namespace {

// One advanced row, reading its source through sources.
utils::Result<std::optional<std::string>> HandleAdvancedRow(const SourceReader& sources, std::string_view profile,
                                                            const std::string& name, const settingsMap& row) {
  // The records are those of the row's own function.
  auto log = config::GetLogger("handleAdvancedField");
  log.Debug("pathInSettingsPolicy", row.pathInSettingsPolicy, "pathInProfile", row.pathInProfile);

  utils::RawValue source = sources.Read(row.pathInSettingsPolicy);
  if (source.error) {
    log.Warn(name, [&row] { return "Failed to find in policy - " + row.pathInSettingsPolicy; });
    return {std::nullopt, {}};
  }

  auto [overridden, overridden_err] = utils::RawReadBoolean(source.value, {"overridden"});
  if (overridden_err) {
    log.Error(name, "overridden is not in the object");
    return {std::nullopt, overridden_err};
  }
  if (!overridden) {
    log.Debug(name, "is not overridden");
    return {std::string(profile), {}};
  }

  utils::RawValue value = utils::RawRead(source.value, {"value"});
  if (value.error) {
    log.Error(name, "value is not in the object");
    return {std::nullopt, value.error};
  }

  if (!row.converter) {
    // Only a table built outside this package can get here.
    utils::Error err("no converter for row " + name);
    log.Error(name, err.message());
    return {std::nullopt, err};
  }
  auto [converted, convert_err] = row.converter->getVal(value.value);
  if (convert_err) {
    log.Error(name, convert_err.message());
    return {std::nullopt, convert_err};
  }
  if (!converted) {
    log.Debug(name, "Skipping, no need to change");
    return {std::string(profile), {}};
  }

  auto [text, text_err] = ProfileValueText(value, std::move(*converted));
  if (text_err) {
    log.Error(name, text_err.message());
    return {std::nullopt, text_err};
  }

  auto [edited, edit_err] = utils::RawEdit(profile, text, getPathArray(row.pathInProfile));
  if (edit_err) return {std::nullopt, edit_err};

  log.Debug("event", [&name] { return name + " was updated"; });
  return {std::move(edited), {}};
}

}  // namespace

utils::Result<std::optional<std::string>> handleAdvancedField(std::string_view settings_policy,
                                                              std::string_view profile, const std::string& name,
                                                              const settingsMap& row) {
  return HandleAdvancedRow(SourceReader(settings_policy), profile, name, row);
}

utils::Result<std::string> handleAdvanced(std::string_view settings_policy, std::string_view profile) {
  // Every source lies in the one advanced-settings object: it is found once,
  // not once per row in a settings policy of several megabytes.
  return handleAdvanced(SourceReader(settings_policy, kAdvancedSource), profile);
}

utils::Result<std::string> handleAdvanced(const SourceReader& sources, std::string_view profile) {
  auto log = config::GetLogger();
  std::string current(profile);
  for (const auto& [name, row] : initAdvancedSettingsPathMapper()) {
    auto [next, err] = HandleAdvancedRow(sources, current, name, row);
    if (err) {
      log.Error(name, err.message());
      return {std::string(), err};
    }
    if (next) current = std::move(*next);
  }
  return {std::move(current), {}};
}

utils::Result<std::string> ApplySettingsOverride(std::string_view settings_policy, std::string_view profile,
                                                 const policy::URLResolverMap& path_mapping) {
  auto log = config::GetLogger();
  log.Debug("event", "ApplySettingsOverride started");

  // Both passes read the settings policy in place, the largest text of a
  // load, and find the one object that holds all their sources once.
  const SourceReader sources(settings_policy, kAdditionalSettings);
  auto [tex_profile, tex_err] = handleTex(sources, profile, path_mapping);
  if (tex_err) return {std::string(), tex_err};
  log.Debug("event", "handleTex complete");

  auto [result, adv_err] = handleAdvanced(sources, tex_profile);
  if (adv_err) return {std::string(), adv_err};
  log.Debug("event", "handleAdvanced complete");
  log.Debug("overriddenProfile",
            [&result = result] { return utils::GetLengthFormatString(kProfileLogLength, result); });
  return {std::move(result), {}};
}

}  // namespace settings
