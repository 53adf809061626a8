#pragma once

// The file-type action list of a VERIDANE profile and its rewrite with the
// policy user override's list, applied per file type directly or through the
// file type's tags in the file-type database.
//
// Nothing here keeps state: the tables are built per call and the database is
// read anew on every rewrite, so calls may run in several threads at once.
// Nothing here logs.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "utils/paths.h"
#include "utils/result.h"

namespace policy {

// What is done with a group of file types (JSON "action").
struct FTActionSetting {
  std::string CommonAction;  // "commonAction": a name of commonActions
  bool Sandbox = false;      // "sandbox"
  bool operator==(const FTActionSetting&) const = default;
};

// One element of a file-type action list.
struct FTAction {
  std::vector<std::string> Uids;  // "uid": file-type or tag uids
  FTActionSetting Action;         // "action"

  // Joins other into Action by severity (a lower commonActions rank is more
  // severe; an unknown or empty name ranks like "Block"): a more severe other
  // replaces name and sandbox flag, an equal one only adds its sandbox flag,
  // a milder one changes nothing. Uids are never changed.
  void ResolveSeverAction(const FTActionSetting& other);

  bool operator==(const FTAction&) const = default;
};

using FTActionsSlice = std::vector<FTAction>;

// The object at data/simplified_tp_dc/data as far as the list goes; its other
// members are not read.
struct FileTypesActionsObject {
  FTActionsSlice FileTypes;  // "fileTypes"
};

// Uid to the first element naming it, whose action later elements naming the
// same uid have joined through ResolveSeverAction.
using FTActionsMap = std::map<std::string, FTAction>;

FTActionsMap NewFTActions(const FTActionsSlice& list);

// The list at data/simplified_tp_dc/data/fileTypes of document (empty when
// the member is absent or null). Errors: "no file types object in policyData"
// when data/simplified_tp_dc/data is not an object; "can't unmarshal file
// types" when any value of the list has the wrong kind.
utils::Result<FTActionsSlice> getFileTypeActions(std::string_view document);

// The list written as the system writes it: compact, uid then action.
utils::Result<std::string> EncodeFTActions(const FTActionsSlice& list);

// profile with its list rewritten: one element per uid that the profile
// names, carrying the uid list of the profile element that first named it
// and the action decided for that uid from the user override of
// policy_overrides (its "userOverride" member). When the user override has
// no readable list, profile is answered byte for byte unchanged. Errors
// (the load fails): "could not find userOverride key inside
// policyOverridesObj"; the profile's own list errors of getFileTypeActions;
// the file-type database's error; "can't marshal policy" when the list
// cannot be written into profile.
utils::Result<std::string> applyFileTypesOverrides(std::string_view profile,
                                                   const std::map<std::string, nlohmann::json>& policy_overrides,
                                                   const utils::ProductPaths& paths);

}  // namespace policy
