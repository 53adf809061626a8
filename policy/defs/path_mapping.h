#pragma once

// One entry of a URL-to-path key map.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/json_decode.h"

namespace defs {

struct PathMappingEntry {
  std::string Path;          // "path": "/"-separated key path of the value
  nlohmann::json DefValue;   // "default": a JSON text or object (kind kept as read)
  std::string Filename;      // "file": read by no operation
  std::string LocalSetPath;  // "localSetPath"
  std::string TransformCB;   // "jsonTransformFuncName"
};

// The entry's JSON form, for decoding key map files. Built on first use and
// then shared; safe from any thread.
const utils::JsonRecord<PathMappingEntry>& PathMappingEntryRecord();

}  // namespace defs
