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

// Replaces the file at path (created with mode 0666 less the umask,
// truncated when it exists) with rows, one record each. Errors: the create,
// and any failed write or close, so a full disk is not taken for success;
// after a failed write the file may hold part of the rows.
Error WriteToCsv(const std::vector<std::vector<std::string>>& rows, const std::string& path);

}  // namespace utils
