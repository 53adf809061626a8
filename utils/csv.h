#pragma once

// Writing small CSV files: records end with a bare "\n", fields are
// separated by ",", and a field is quoted (inner quotes doubled) only when it
// holds a comma, a double quote, a carriage return or a line feed, begins
// with white space, or is exactly "\." (which some loaders read as an end
// of data). An empty field is written as nothing.

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace utils {

// One record, its line feed included.
std::string CsvRecord(const std::vector<std::string>& fields);

// Replaces the file at path with rows, one record each, atomically
// (utils::ReplaceFile): a reader never sees it part written, and after any
// failure it holds what it held before. A new file gets 0666 less the umask,
// an existing one keeps its mode. Errors: "open <path>: <reason>" when the
// file cannot be made, and the failed write, sync, close or rename, so a full
// disk is not taken for success.
Error WriteToCsv(const std::vector<std::vector<std::string>>& rows, const std::string& path);

}  // namespace utils
