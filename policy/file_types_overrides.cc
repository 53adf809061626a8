/*
 * Applies a user override of file-type actions to a policy profile. The lists found under
 * data.simplified_tp_dc.data of both documents are decoded and folded by uid into tables. Each
 * profile entry then takes the action the override decides for its uid, either directly or through
 * the file type's tags. The rebuilt list is written back as the profile's fileTypes. Between two
 * actions, the one with the lower rank in commonActions wins.
 */
#include "policy/file_types_overrides.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "policy/policy.h"
#include "utils/file_types.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"

namespace policy {
namespace {

const utils::JsonRecord<FTAction>& ActionRecord() {
  static const utils::JsonRecord<FTAction> record = [] {
    const utils::JsonRecord<FTActionSetting> setting(
        "FTActionSetting", {
                               utils::JsonField("commonAction", &FTActionSetting::CommonAction),
                               utils::JsonField("sandbox", &FTActionSetting::Sandbox),
                           });
    return utils::JsonRecord<FTAction>("FTAction", {
                                                       utils::JsonField("uid", &FTAction::Uids),
                                                       utils::JsonField("action", &FTAction::Action, setting),
                                                   });
  }();
  return record;
}

const utils::JsonRecord<FileTypesActionsObject>& ActionsObjectRecord() {
  static const utils::JsonRecord<FileTypesActionsObject> record(
      "FileTypesActionsObject", {utils::JsonField("fileTypes", &FileTypesActionsObject::FileTypes, ActionRecord())});
  return record;
}

// Names outside the table rank with "Block", so an unknown action is never
// weakened by a known one.
int32_t Rank(const std::string& name) {
  const auto it = commonActions.find(name);
  return it == commonActions.end() ? 0 : it->second;
}

// The action an override decides for uid, or nothing when no element of the
// policy table applies to it.
std::optional<FTActionSetting> DecideAction(const std::string& uid, const FTActionsMap& policy_table,
                                            const utils::FileTypes& file_types) {
  FTAction decided;
  bool applies = false;
  if (const auto direct = policy_table.find(uid); direct != policy_table.end()) {
    decided.Action = direct->second.Action;
    applies = true;
  } else {
    // Starting point when the uid has no direct entry: "Bypass" without sandbox, which any
    // lower-ranked tag action replaces. This value is discarded if no tag applies either.
    decided.Action = {"Bypass", false};
  }
  if (const auto ft = file_types.find(uid); ft != file_types.end()) {
    // Every tag of the file type that the override names is folded in, so the outcome is the
    // lowest rank found, with sandbox set if any setting at that rank had it.
    for (const std::string& tag : ft->second.TagUids) {
      const auto by_tag = policy_table.find(tag);
      if (by_tag == policy_table.end()) continue;
      decided.ResolveSeverAction(by_tag->second.Action);
      applies = true;
    }
  }
  if (!applies) return std::nullopt;
  return decided.Action;
}

}  // namespace

// At equal rank the current action name is kept and sandbox can only be turned on. This makes a
// fold over several settings independent of their order, except for which of two equally ranked
// names survives.
void FTAction::ResolveSeverAction(const FTActionSetting& other) {
  const int32_t mine = Rank(Action.CommonAction);
  const int32_t theirs = Rank(other.CommonAction);
  if (theirs < mine) {
    Action = other;
  } else if (theirs == mine && other.Sandbox) {
    Action.Sandbox = true;
  }
}

FTActionsMap NewFTActions(const FTActionsSlice& list) {
  FTActionsMap table;
  for (const FTAction& element : list) {
    for (const std::string& uid : element.Uids) {
      // The first element naming a uid is copied whole, Uids included; later ones only fold in
      // their action. So an element listing uids a and b appears twice in a rebuilt list, each
      // copy with both uids.
      const auto [it, inserted] = table.try_emplace(uid, element);
      if (!inserted) it->second.ResolveSeverAction(element.Action);
    }
  }
  return table;
}

utils::Result<FTActionsSlice> getFileTypeActions(std::string_view document) {
  const utils::SearchResult found = utils::SearchJsonPath(document, {"data", "simplified_tp_dc", "data"});
  if (found.kind != utils::ValueKind::kObject) {
    return {{}, utils::Error("no file types object in policyData")};
  }
  FileTypesActionsObject object;
  // A true result from DecodeJson means decoding failed.
  if (utils::DecodeJson(found.value, ActionsObjectRecord(), object)) {
    return {{}, utils::Error("can't unmarshal file types")};
  }
  return {std::move(object.FileTypes), {}};
}

utils::Result<std::string> EncodeFTActions(const FTActionsSlice& list) {
  return utils::EncodeJson(list, utils::JsonVectorCodec(ActionRecord().codec()));
}

utils::Result<std::string> applyFileTypesOverrides(std::string_view profile,
                                                   const std::map<std::string, nlohmann::json>& policy_overrides,
                                                   const utils::ProductPaths& paths) {
  const auto user_override = policy_overrides.find("userOverride");
  if (user_override == policy_overrides.end()) {
    return {{}, utils::Error("could not find userOverride key inside policyOverridesObj")};
  }
  // The override is turned back into text so that the same path search and decoding serve both
  // documents. By contrast, a profile without a readable list fails the whole call.
  auto [override_text, encode_err] = utils::EncodeAny(user_override->second);
  if (encode_err) return {{}, std::move(encode_err)};

  // An override without a readable list is not the profile's fault: the
  // profile goes on as the merge left it.
  auto [policy_list, policy_err] = getFileTypeActions(override_text);
  if (policy_err) return {std::string(profile), {}};

  auto [profile_list, profile_err] = getFileTypeActions(profile);
  if (profile_err) return {{}, std::move(profile_err)};

  auto [db, db_err] = utils::LoadFileTypesFromJson(paths);
  if (db_err) return {{}, std::move(db_err)};

  FTActionsMap profile_table = NewFTActions(profile_list);
  const FTActionsMap policy_table = NewFTActions(policy_list);

  FTActionsSlice out;
  out.reserve(profile_table.size());
  for (auto& [uid, entry] : profile_table) {
    // Entries the override does not decide keep the profile's action. Each entry is moved out,
    // since the table is not read again.
    if (auto decided = DecideAction(uid, policy_table, db->FileTypes)) entry.Action = std::move(*decided);
    out.push_back(std::move(entry));
  }

  auto [list_text, list_err] = EncodeFTActions(out);
  if (list_err) return {{}, std::move(list_err)};
  // Only the value at data.simplified_tp_dc.data.fileTypes is given new text; RawEdit receives the
  // rest of the profile as it stands.
  auto [edited, edit_err] = utils::RawEdit(profile, list_text, {"data", "simplified_tp_dc", "data", "fileTypes"});
  // Named after an encoding though the edit is what failed, kept as
  // written: callers and readers of the log match it.
  if (edit_err) return {{}, utils::Error("can't marshal policy")};
  return {std::move(edited), {}};
}

}  // namespace policy
