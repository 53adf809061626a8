/*
 * Rewrites the two override members of a report text and keeps the rest of the text as it is. The
 * policy overrides become three use flags plus whichever file-type, gradual-deployment and
 * additional-settings parts were found. The profile overrides become one use flag plus the
 * unmanaged gateway fields data. Each part is located in the raw text by key path, decoded on its
 * own and reshaped, and a part that is missing, empty or fails to decode is left out with its flag
 * false. ConvertJsonFormat runs the policy step and then the profile step on its output, and
 * ReplaceOverrides splices each result back into the text.
 */
#include "collector/convert.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "collector/report.h"
#include "config/config.h"
#include "utils/file_types.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"

namespace collector {
namespace {

// Both paths name the whole member that ReplaceOverrides replaces, so nothing that was under them
// survives except what the converters carry over.
const utils::KeyPath kPolicyOverridesPath = {"data", "policyOverrides"};
const utils::KeyPath kProfileOverridesPath = {"data", "profileOverrides"};

// One element of the file-type override list; member names match regardless
// of case.
struct FileType {
  std::optional<Table> Action;      // "action"; null in the output when absent
  std::vector<nlohmann::json> Uid;  // "uid"; texts in practice
};

// Builds the colon-joined form of a path for log messages;
// {"deploymentStates","detect","selectedObjects"} gives "deploymentStates:detect:selectedObjects",
// and an empty path gives "".
std::string JoinPath(const utils::KeyPath& path) {
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined += ':';
    joined += path[i];
  }
  return joined;
}

// Decodes a JSON text and moves each of its members into a Table. The callers pass only text that
// SearchJsonPath reported as an object.
utils::Result<Table> DecodeTable(std::string_view object_text) {
  auto [value, err] = utils::DecodeAny(object_text);
  if (err) return {{}, std::move(err)};
  Table table;
  for (auto& [key, member] : value.items()) table.emplace(key, std::move(member));
  return {std::move(table), {}};
}

// Built once on first use; C++ initializes a function-local static only once, even with concurrent
// callers, so every conversion shares the same codec.
const utils::JsonRecord<FileType>& FileTypeRecord() {
  static const utils::JsonRecord<FileType> record(
      "FileType", {utils::JsonField("Action", &FileType::Action), utils::JsonField("Uid", &FileType::Uid)});
  return record;
}

// report with the value at path (data/policyOverrides or
// data/profileOverrides) replaced by converted, written compactly; a failed
// edit is logged under the caller's logger, naming the member.
utils::Result<std::string> ReplaceOverrides(std::string_view report, const nlohmann::json& converted,
                                            const utils::KeyPath& path, const utils::Logger& logger) {
  // The value is encoded before the report is touched, so an encode failure returns without
  // editing and without logging.
  auto [text, encode_err] = utils::EncodeAny(converted);
  if (encode_err) return {"", std::move(encode_err)};
  auto [edited, edit_err] = utils::RawEdit(report, text, path);
  if (edit_err) {
    // path.back() names the member in the log, for example "policyOverrides" or
    // "profileOverrides".
    logger.Error("error", "failed to replace " + path.back() + " value: " + edit_err.message());
    return {"", std::move(edit_err)};
  }
  return {std::move(edited), {}};
}

// The object at data/policyOverrides/<name> with each of its members that
// convert_member turns into a table; none when there is no such object or no
// member converted. A missing object is logged under the caller's logger.
template <typename ConvertMember>
std::optional<Table> ConvertMembers(std::string_view report, const std::string& name,
                                    std::initializer_list<const char*> members, ConvertMember convert_member,
                                    const utils::Logger& logger) {
  const utils::SearchResult found = utils::SearchJsonPath(report, {"data", "policyOverrides", name});
  // Anything other than an object, including an array or a missing key, yields nullopt, so the
  // caller's use flag is false.
  if (found.kind != utils::ValueKind::kObject) {
    logger.Debug("msg", "no " + name + " object found in policyData");
    return std::nullopt;
  }
  Table converted;
  // Each member is converted independently and in the listed order, so one failing member does not
  // stop the others.
  for (const char* member : members) {
    // A member that does not convert is left out; its error goes no further.
    auto [object, err] = convert_member(found.value, member);
    // A member needs both no error and a value: cleanEmptyObject reports an empty object as
    // nullopt without an error, and this check drops it too.
    if (!err && object) converted.emplace(member, std::move(*object));
  }
  // Returning nullopt rather than an empty table lets the caller set its use flag to false instead
  // of writing an empty object.
  if (converted.empty()) return std::nullopt;
  return converted;
}

// A uid that is not a string is kept as {"uid": uid} with nothing added. A string uid is looked up
// in FileTypes first and then in FileTypeTags, so a name found in both is described as "FT". A
// name found in neither also gets only its uid.
nlohmann::json DescribeUid(const nlohmann::json& uid, const utils::FileTypesDb& db) {
  nlohmann::json entry = {{"uid", uid}};
  if (!uid.is_string()) return entry;
  const std::string& name = uid.get_ref<const std::string&>();
  if (const auto ft = db.FileTypes.find(name); ft != db.FileTypes.end()) {
    entry["description"] = ft->second.Description;
    entry["type"] = "FT";
  } else if (const auto tag = db.FileTypeTags.find(name); tag != db.FileTypeTags.end()) {
    entry["description"] = tag->second.Description;
    entry["type"] = "FT_TAG";
  }
  return entry;
}

// The array at path as the object {"0": ..., "1": ...}; nullopt and an
// error ("no array object found ", "empty array") when there is nothing to
// carry. The callers only leave such a part out.
utils::Result<std::optional<Table>> convertArrayToObject(std::string_view json, const utils::KeyPath& path) {
  auto logger = config::GetLogger();
  const utils::SearchResult found = utils::SearchJsonPath(json, path);
  if (found.kind != utils::ValueKind::kArray) {
    logger.Debug("msg", "no array object found in the given path: " + JoinPath(path));
    // The error text is returned even though ConvertMembers only drops the member on any error.
    return {std::nullopt, utils::Error("no array object found ")};
  }
  auto [array, err] = utils::DecodeAny(found.value);
  if (err) {
    logger.Error("error", "failed to parse json: " + err.message());
    return {std::nullopt, std::move(err)};
  }
  // An empty array is an error here, so the member is left out, just like a missing one.
  if (array.empty()) return {std::nullopt, utils::Error("empty array")};
  Table object;
  // Indices become decimal string keys: ["a","b"] gives {"0":"a","1":"b"}.
  for (size_t i = 0; i < array.size(); ++i) object.emplace(std::to_string(i), std::move(array[i]));
  return {std::move(object), {}};
}

// The object at path; nullopt when there is none or it has no members.
utils::Result<std::optional<Table>> cleanEmptyObject(std::string_view json, const utils::KeyPath& path) {
  auto logger = config::GetLogger();
  const utils::SearchResult found = utils::SearchJsonPath(json, path);
  if (found.kind != utils::ValueKind::kObject) {
    logger.Debug("msg", "no object found in the given path: " + JoinPath(path));
    // Unlike convertArrayToObject, a missing object is not an error, only an absent result.
    return {std::nullopt, {}};
  }
  auto [table, err] = DecodeTable(found.value);
  if (err) {
    logger.Error("error", "failed to parse json: " + err.message());
    return {std::nullopt, std::move(err)};
  }
  // An object with no members, {}, is treated the same as a missing one.
  if (table.empty()) return {std::nullopt, {}};
  return {std::move(table), {}};
}

// The file-type override list, keyed by each element's first uid; nullopt
// where the report has none.
utils::Result<std::optional<Table>> convertFileTypesObject(std::string_view report, const utils::ProductPaths& paths) {
  auto logger = config::GetLogger();
  const utils::SearchResult found = utils::SearchJsonPath(report, {"data", "policyOverrides", "fileTypes"});
  if (found.kind != utils::ValueKind::kArray) {
    logger.Debug("msg", "no file types object in policyData");
    return {std::nullopt, {}};
  }
  std::vector<FileType> list;
  // One decode error drops the whole list; the error goes back to convertPolicyOverrides, which
  // logs it and leaves file types out.
  if (utils::Error err = utils::DecodeJson(found.value, utils::JsonVectorCodec(FileTypeRecord().codec()), list)) {
    logger.Error("error", "failed to parse json: " + err.message());
    return {std::nullopt, std::move(err)};
  }
  // The database is loaded on every call, and only once an array has been found and decoded.
  auto [db, db_err] = utils::LoadFileTypesFromJson(paths);
  if (db_err) return {std::nullopt, std::move(db_err)};

  Table table;
  for (const FileType& element : list) {
    // Without a text first uid there is nothing to key the override by.
    if (element.Uid.empty() || !element.Uid.front().is_string()) continue;
    nlohmann::json uids = nlohmann::json::object();
    for (size_t i = 0; i < element.Uid.size(); ++i) {
      // Every uid is described, including non-string ones after the first.
      uids[std::to_string(i)] = DescribeUid(element.Uid[i], *db);
    }
    nlohmann::json action = element.Action ? nlohmann::json(*element.Action) : nlohmann::json(nullptr);
    // insert_or_assign means a later element with the same first uid replaces an earlier one;
    // elements with uids ["x","y"] and then ["x"] leave only the second under "x".
    table.insert_or_assign(element.Uid.front().get<std::string>(),
                           nlohmann::json{{"action", std::move(action)}, {"uids", std::move(uids)}});
  }
  if (table.empty()) return {std::nullopt, {}};
  return {std::move(table), {}};
}

// Converts the selectedObjects array of each listed state under deploymentStates and nests the
// result under "deploymentStates". If only detect has [u1], the result is
// {"deploymentStates":{"detect":{"0":u1}}}. If no state converts, the result is nullopt.
std::optional<Table> convertGradualDeploymentObject(std::string_view report) {
  std::optional<Table> states = ConvertMembers(
      report, "gradualDeployment", {"accordingToProfile", "detect", "noProtection"},
      [](std::string_view object, const std::string& state) {
        return convertArrayToObject(object, {"deploymentStates", state, "selectedObjects"});
      },
      config::GetLogger());
  if (!states) return std::nullopt;
  return Table{{"deploymentStates", std::move(*states)}};
}

std::optional<Table> convertAdditionalSettingsObject(std::string_view report) {
  return ConvertMembers(
      report, "additionalSettings", {"advancedSettings", "sanitizedFileSettings"},
      [](std::string_view object, const std::string& member) { return cleanEmptyObject(object, {member}); },
      config::GetLogger());
}

// The three use flags are always written. A part's member is added only when that part produced a
// table. A file-type failure is logged and does not stop the conversion; only a failed write-back
// makes this step fail.
utils::Result<std::string> convertPolicyOverrides(std::string_view report, const utils::ProductPaths& paths) {
  auto logger = config::GetLogger();
  auto [file_types, file_types_err] = convertFileTypesObject(report, paths);
  if (file_types_err) {
    logger.Error("error", "failed to convert File Types object: " + file_types_err.message());
    // After a failure the flag is false and no fileTypes member is written.
    file_types.reset();
  }
  const std::optional<Table> gradual = convertGradualDeploymentObject(report);
  const std::optional<Table> additional = convertAdditionalSettingsObject(report);

  nlohmann::json converted = {
      {"additionalSettingsUse", additional.has_value()},
      {"fileTypesOverridesUse", file_types.has_value()},
      {"gradualDeploymentUse", gradual.has_value()},
  };
  if (file_types) converted["fileTypes"] = *file_types;
  if (gradual) converted["gradualDeployment"] = *gradual;
  if (additional) converted["additionalSettings"] = *additional;

  return ReplaceOverrides(report, converted, kPolicyOverridesPath, logger);
}

utils::Result<std::string> convertProfileOverrides(std::string_view report) {
  auto logger = config::GetLogger();
  // Starts false and becomes true only when the unmanaged fields object is found and decodes.
  nlohmann::json converted = {{"profileOverridesUse", false}};
  const utils::SearchResult found =
      utils::SearchJsonPath(report, {"data", "profileOverrides", "unManagedGwFields", "data"});
  if (found.kind == utils::ValueKind::kObject) {
    auto [table, err] = DecodeTable(found.value);
    if (!err) {
      converted["profileOverridesUse"] = true;
      converted["data"] = std::move(table);
    }
  }
  // The member is always replaced; when nothing was found, the profile overrides become
  // {"profileOverridesUse":false}.
  return ReplaceOverrides(report, converted, kProfileOverridesPath, logger);
}

}  // namespace

utils::Result<std::string> ConvertJsonFormat(std::string_view report, const utils::ProductPaths& paths) {
  auto [policy_done, policy_err] = convertPolicyOverrides(report, paths);
  // A policy step failure stops everything. Otherwise the profile step searches and edits the text
  // that the policy step already rewrote.
  if (policy_err) return {"", std::move(policy_err)};
  return convertProfileOverrides(policy_done);
}

}  // namespace collector
