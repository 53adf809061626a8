/*
 * Runs the Threat Extraction pass. handleTex first settles TeX activation through updateTexValues,
 * which takes the first rule that holds (the policy's sanitizationActivation override, the Corvane
 * gateway flag, the memory check) and writes a flag and a reason through setTexActivationStatus at
 * the key-map paths. Then each row of initTexPathMapper is read from the settings policy through a
 * SourceReader, converted, turned into one JSON value by ProfileValueText and spliced in with
 * utils::RawEdit. Each step edits the text the previous step answered, and the first error ends
 * the pass with an empty value.
 */
#include "policy/settings/tex_activation.h"

#include <charconv>
#include <memory>
#include <optional>

#include "config/config.h"
#include "utils/json_decode.h"
#include "utils/json_raw.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace settings {
namespace {

// Holds the sources of all three rows; the string-view handleTex scopes its reader to this object.
constexpr char kSanitizedFileSettings[] = "data/simplified_tp_dc/data/additionalSettings/sanitizedFileSettings";
// The rows' profile targets lie under scrub_config inside this object of the profile.
constexpr char kScrubConfiguration[] =
    "data/simplified_tp_dc/data/unManagedGwFields/data/dynamic_content_tp/data/settings/blades/scrub/"
    "scrub_configuration";

// Maps each extension to itself as one JSON object: "{", twelve spaces and a newline, then a
// tab-indented line with a trailing comma for each listed extension, and "xltx" last without one.
std::string BuildWatermarkTypesList() {
  static constexpr const char* kExtensions[] = {"doc",  "docx", "dot", "dotm", "dotx", "pdf",  "pot",
                                                "potm", "potx", "pps", "ppsm", "ppsx", "ppt",  "pptm",
                                                "pptx", "rtf",  "xls", "xlsb", "xlsm", "xlsx", "xltm"};
  // Appended in steps: GCC 12 misreads `"..." + std::string(...)` in an
  // optimised build as overlapping copies (-Wrestrict).
  std::string out = "{";
  out.append(12, ' ').append("\n");
  for (const char* ext : kExtensions) out.append("\t\"").append(ext).append("\" : \"").append(ext).append("\",\n");
  out += "\t\"xltx\" : \"xltx\" \n\t}";
  return out;
}

// Tells DecodeJson how to fill a sanitizationActivationType: each record names one JSON key and
// the record of the next level, from "data" down to "overridden" and "value". The statics are
// built on the first call only, and C++ makes that first initialisation thread-safe.
const utils::JsonRecord<sanitizationActivationType>& SanitizationActivationRecord() {
  using T = sanitizationActivationType;
  static const utils::JsonRecord<T::SanitizationActivationRec> activation(
      "SanitizationActivation", {utils::JsonField("overridden", &T::SanitizationActivationRec::Overridden),
                                 utils::JsonField("value", &T::SanitizationActivationRec::Value)});
  static const utils::JsonRecord<T::AdvancedSettingsRec> advanced(
      "AdvancedSettings",
      {utils::JsonField("sanitizationActivation", &T::AdvancedSettingsRec::SanitizationActivation, activation)});
  static const utils::JsonRecord<T::AdditionalSettingsRec> additional(
      "AdditionalSettings",
      {utils::JsonField("advancedSettings", &T::AdditionalSettingsRec::AdvancedSettings, advanced)});
  static const utils::JsonRecord<T::InnerDataRec> innerData(
      "Data", {utils::JsonField("additionalSettings", &T::InnerDataRec::AdditionalSettings, additional)});
  static const utils::JsonRecord<T::SimplifiedTpDcRec> simplified(
      "SimplifiedTpDc", {utils::JsonField("data", &T::SimplifiedTpDcRec::Data, innerData)});
  static const utils::JsonRecord<T::DataRec> data(
      "Data", {utils::JsonField("simplified_tp_dc", &T::DataRec::SimplifiedTpDc, simplified)});
  static const utils::JsonRecord<T> outer("sanitizationActivationType", {utils::JsonField("data", &T::Data, data)});
  return outer;
}

// Gives the JSON literals, used both as the written flag and in log text.
const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Built on the first call and kept for the process, so the reference a row copies from stays
// valid.
const std::string& getWatermarkTypesList() {
  static const std::string list = BuildWatermarkTypesList();
  return list;
}

// Each call builds fresh converters. Example: allowAccessToOriginalFile true writes the whole
// watermark object at watermark_types and false writes {}; addSuffixToCleanedFiles true writes 1
// and false 0; cleanedFileSuffix is written back between quotes.
settingsTable initTexPathMapper() {
  const std::string s = kSanitizedFileSettings;
  const std::string c = std::string(kScrubConfiguration) + "/scrub_config";
  settingsTable table;
  table["texAllowAccessToOriginalFile"] = {s + "/allowAccessToOriginalFile", c + "/watermark_types",
                                           std::make_shared<boolToJSONConverter>(getWatermarkTypesList(), "{}")};
  table["addSuffix"] = {s + "/addSuffixToCleanedFiles", c + "/add_cleaned_txt_to_filename",
                        std::make_shared<boolToIntConverter>(1, 0)};
  table["suffixText"] = {s + "/cleanedFileSuffix", c + "/cleaned_txt", std::make_shared<stringConverter>()};
  return table;
}

namespace {

// One TeX row, reading its source through sources.
utils::Result<std::string> HandleTexRow(const SourceReader& sources, std::string_view profile,
                                        const std::string& rowName, const settingsMap& row) {
  // The records are those of the row's own function.
  auto logger = config::GetLogger("handleTexField");
  logger.Debug("pathInSettingsPolicy", row.pathInSettingsPolicy, "pathInProfile", row.pathInProfile);
  // Any read error fails the row and, through handleTex, the whole pass.
  const utils::RawValue raw = sources.Read(row.pathInSettingsPolicy);
  if (raw.error) {
    logger.Error(rowName, raw.error);
    return {{}, raw.error};
  }
  // Relies on the row having a converter, as each row of initTexPathMapper has.
  const auto [converted, convErr] = row.converter->getVal(raw.value);
  if (convErr) {
    logger.Error(rowName, convErr);
    return {{}, convErr};
  }
  // A converter that answers nothing leaves the profile as it was, answered as a copy.
  if (!converted) return {std::string(profile), {}};
  // The string row quotes whatever it read: an object or array read there
  // would otherwise splice members into the profile or leave it unreadable.
  auto [text, textErr] = ProfileValueText(raw, *converted);
  if (textErr) {
    logger.Error(rowName, textErr);
    return {{}, textErr};
  }
  // The profile path is split at "/" into object keys; RawEdit answers a new text and leaves
  // profile untouched.
  auto [edited, editErr] = utils::RawEdit(profile, text, getPathArray(row.pathInProfile));
  if (editErr) {
    logger.Error(rowName, editErr);
    return {{}, editErr};
  }
  logger.Debug("event", [&rowName] { return rowName + " was updated"; });
  return {std::move(edited), {}};
}

}  // namespace

// Scoping lets each row's read start inside that object rather than at the top of the policy; a
// read answers the same either way.
utils::Result<std::string> handleTex(std::string_view settingsPolicy, std::string_view profile,
                                     const policy::URLResolverMap& keyMap, const TexEnv& env) {
  // The rows' sources all lie in the sanitized-file settings object.
  return handleTex(SourceReader(settingsPolicy, kSanitizedFileSettings), profile, keyMap, env);
}

utils::Result<std::string> handleTex(const SourceReader& sources, std::string_view profile,
                                     const policy::URLResolverMap& keyMap, const TexEnv& env) {
  auto logger = config::GetLogger();
  const std::string_view settingsPolicy = sources.policy();
  // Rows run in map-key order (addSuffix, suffixText, texAllowAccessToOriginalFile), each on the
  // text the previous row answered.
  const settingsTable table = initTexPathMapper();
  logger.Debug("settingsPolicy", settingsPolicy);
  // Activation comes before the rows and decodes the whole policy text, not the scoped reader.
  auto [current, err] = updateTexValues(settingsPolicy, profile, keyMap, env);
  if (err) {
    logger.Error("msg", "couldn't update TeX values", "error", err);
    return {{}, err};
  }
  for (const auto& [name, row] : table) {
    auto [next, rowErr] = HandleTexRow(sources, current, name, row);
    // The row has already logged its error; the pass stops at the first failing row.
    if (rowErr) return {{}, rowErr};
    current = std::move(next);
  }
  return {std::move(current), {}};
}

utils::Result<std::string> handleTexField(std::string_view settingsPolicy, std::string_view profile,
                                          const std::string& rowName, const settingsMap& row) {
  // An unscoped reader reads the source from the top of the policy.
  return HandleTexRow(SourceReader(settingsPolicy), profile, rowName, row);
}

utils::Result<std::string> updateTexValues(std::string_view settingsPolicy, std::string_view profile,
                                           const policy::URLResolverMap& keyMap, const TexEnv& env) {
  auto logger = config::GetLogger();
  logger.Debug("msg", "called");
  // Holds (enabled, reason) from the first rule that held. The rules are tried in order, so the
  // gateway command and the memory check run only when no earlier rule held. Example: an override
  // with value false disables TeX even on a Corvane gateway.
  std::optional<std::pair<bool, const char*>> decision;
  if (const auto [overridden, value] = isTexSanitizationOverridden(settingsPolicy); overridden) {
    logger.Info("msg", "TeX activation is overridden.");
    decision.emplace(value, kTexPolicyOverrideReason);
  } else if (getIsCorvaneGw(env)) {
    logger.Info("msg", "Corvane GW, Enable TeX");
    decision.emplace(true, kTexCorvaneReason);
  } else if (isTexMemoryOverloaded(profile, keyMap, env)) {
    logger.Info("msg", "memory is overloaded, disabling TeX");
    decision.emplace(false, kTexMemoryReason);
  }
  std::string out(profile);
  if (decision) {
    // The reason is a quoted JSON string constant, written byte for byte.
    auto [edited, err] = setTexActivationStatus(profile, keyMap, decision->first, decision->second);
    if (err) {
      logger.Warn("msg", "couldn't update TeX activation", "error", err);
      return {{}, err};
    }
    out = std::move(edited);
  }
  logger.Debug("msg", "done");
  return {std::move(out), {}};
}

std::pair<bool, bool> isTexSanitizationOverridden(std::string_view settingsPolicy) {
  auto logger = config::GetLogger();
  logger.Debug("msg", "called");
  sanitizationActivationType rec;
  // A decode failure answers (false, false), which updateTexValues takes as no override.
  if (utils::Error err = utils::DecodeJson(settingsPolicy, SanitizationActivationRecord(), rec)) {
    logger.Warn("msg", "Error Unmarshal 'sanitizationActivation'", "error", err);
    return {false, false};
  }
  const auto& act = rec.Data.SimplifiedTpDc.Data.AdditionalSettings.AdvancedSettings.SanitizationActivation;
  // Example: overridden true, value false logs "...SanitizationActivation:{Overridden:true
  // Value:false}}}}}}}".
  logger.Debug("sanitizationActivation", [&act] {
    return std::string(
               "{Data:{SimplifiedTpDc:{Data:{AdditionalSettings:{AdvancedSettings:{"
               "SanitizationActivation:{Overridden:") +
           BoolText(act.Overridden) + " Value:" + BoolText(act.Value) + "}}}}}}}";
  });
  // Value matters only when Overridden is true; updateTexValues ignores it otherwise.
  return {act.Overridden, act.Value};
}

bool getIsCorvaneGw(const TexEnv& env) {
  auto logger = config::GetLogger();
  logger.Info("msg", "called");
  // A runner set in env is used instead of the system one, so the command's answer can be supplied
  // without a gateway.
  utils::CommandRunner& runner = env.runner ? *env.runner : utils::SystemRunner();
  // A fixed command line: nothing from outside is spliced into it.
  const auto [out, err] = utils::ExecBashCmd("gw ctl get int is_tex_on_corvane | cut -d ' ' -f3", runner);
  if (err) {
    logger.Warn("msg", "couldn't find is_tex_on_corvane", "error", err);
    return false;
  }
  const std::string_view text = utils::TrimSpace(out);
  // A valid answer is one character; anything longer counts as not Corvane.
  if (text.size() > 1) {
    // "not exist", kept as written: readers of the log match it.
    logger.Warn("msg", "couldn't find is_tex_on_corvane", "error", "is_tex_on_corvane not exist");
    return false;
  }
  logger.Info("msg", "is_tex_on_corvane value is: " + std::string(text));
  int value = 0;
  // The whole trimmed text must parse. Example: "1" answers true, "0" false; empty text or "x"
  // logs the parse error and answers false.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    // Named after a parse that is not what runs here, kept as written:
    // readers of the log match it.
    logger.Error("error", "strconv.Atoi() failed", "reason", "parsing \"" + std::string(text) + "\": invalid syntax");
    return false;
  }
  return value == 1;
}

utils::Result<std::string> setTexActivationStatus(std::string_view profile, const policy::URLResolverMap& keyMap,
                                                  bool isEnabled, std::string_view reason) {
  auto logger = config::GetLogger();
  logger.Debug("msg", "called", "isEnabled", isEnabled, "reason", reason);
  // Both entries are checked before anything is written, so a flag is never written without its
  // reason.
  const auto flagIt = keyMap.find("profile_tex_enabled");
  const auto reasonIt = keyMap.find("policy_tex_activation_reason");
  // The default entry is what the warning prints for an absent key.
  const defs::PathMappingEntry none;
  const defs::PathMappingEntry& flagEntry = flagIt != keyMap.end() ? flagIt->second : none;
  const defs::PathMappingEntry& reasonEntry = reasonIt != keyMap.end() ? reasonIt->second : none;
  if (flagIt == keyMap.end() || reasonIt == keyMap.end()) {
    logger.Warn("msg", "couldn't find TeX's key path", "texEnabledKey", FormatPathMappingEntry(flagEntry),
                "reasonTexEnabledKey", FormatPathMappingEntry(reasonEntry));
    return {{}, utils::Error("couldn't find TeX's key path")};
  }
  logger.Debug("texEnabledKey", FormatPathMappingEntry(flagEntry), "reasonTexEnabledKey",
               FormatPathMappingEntry(reasonEntry));
  const utils::KeyPath flagPath = getPathArray(flagEntry.Path);
  // The flag is written as a bare JSON literal; the reason is then written into the text that
  // already holds the flag, so both edits land in one answer.
  auto [withFlag, flagErr] = utils::RawEdit(profile, BoolText(isEnabled), flagPath);
  if (flagErr) {
    // The path is a list passed as such, which the log format writes as
    // "unsupported value type".
    logger.Warn("msg", "couldn't set blade's activation status", "path", utils::LogValue::Unsupported(), "error",
                flagErr);
    // The caller gets a fixed message; RawEdit's own error appears only in the log.
    return {{}, utils::Error("couldn't set blade's activation status")};
  }
  const utils::KeyPath reasonPath = getPathArray(reasonEntry.Path);
  auto [withReason, reasonErr] = utils::RawEdit(withFlag, reason, reasonPath);
  if (reasonErr) {
    logger.Warn("msg", "couldn't set blade's activation reason", "path", utils::LogValue::Unsupported(), "error",
                reasonErr);
    return {{}, utils::Error("couldn't set blade's activation reason")};
  }
  logger.Debug("JsonData", withReason);
  return {std::move(withReason), {}};
}

}  // namespace settings
