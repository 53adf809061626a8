#pragma once

// The report in the form that /diag answers and that is uploaded: the two
// override members of the report rewritten into flat use flags and
// index-keyed objects, every file-type uid described from the file-type
// database, and the rest of the report kept byte for byte.
//
// Nothing here keeps state or takes a lock; the file-type database is read
// on every conversion, so conversions may run in several threads at once on
// one shared report text, which they only read.

#include <string>
#include <string_view>

#include "utils/paths.h"
#include "utils/result.h"

namespace collector {

// The converted report. Fails (no text) only when a converted member cannot
// be written back, as for an empty report; missing or malformed parts of the
// overrides are left out instead.
utils::Result<std::string> ConvertJsonFormat(std::string_view report, const utils::ProductPaths& paths);

}  // namespace collector
