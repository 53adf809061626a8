#pragma once

// The report in the form that /diag answers and that is uploaded: the two
// override members of the report rewritten into flat use flags and
// index-keyed objects, every file-type uid described from the file-type
// database, and the rest of the report kept byte for byte.
//
// Nothing here keeps state or takes a lock; the file-type database is read
// on every conversion, so conversions may run in several threads at once on
// one shared report text, which they only read.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/report.h"
#include "utils/json_raw.h"
#include "utils/result.h"

namespace collector {

// One element of the file-type override list; member names match regardless
// of case.
struct FileType {
  std::optional<Table> Action;      // "action"; null in the output when absent
  std::vector<nlohmann::json> Uid;  // "uid"; texts in practice
};

// The converted report. Fails (no text) only when a converted member cannot
// be written back, as for an empty report; missing or malformed parts of the
// overrides are left out instead.
utils::Result<std::string> ConvertJsonFormat(std::string_view report, const utils::ProductPaths& paths);

// The steps of ConvertJsonFormat, exposed for tests. The table results are
// nullopt where the report has nothing to carry, never an empty table.
utils::Result<std::string> convertPolicyOverrides(std::string_view report, const utils::ProductPaths& paths);
utils::Result<std::string> convertProfileOverrides(std::string_view report);
utils::Result<std::optional<Table>> convertFileTypesObject(std::string_view report, const utils::ProductPaths& paths);
std::optional<Table> convertGradualDeploymentObject(std::string_view report);
std::optional<Table> convertAdditionalSettingsObject(std::string_view report);
// The array at path as the object {"0": ..., "1": ...}. Errors: "no array
// object found " when path holds no array, "empty array" for [].
utils::Result<std::optional<Table>> convertArrayToObject(std::string_view json, const utils::KeyPath& path);
// The object at path; nullopt when there is none or it has no members.
utils::Result<std::optional<Table>> cleanEmptyObject(std::string_view json, const utils::KeyPath& path);

}  // namespace collector
