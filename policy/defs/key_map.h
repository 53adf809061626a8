#pragma once

// The URL-to-path key maps: what each key asked for under /policy/ names in
// the policy JSON. The policy engine reads them from the key map files; the
// settings overrides read the "VERIDANE" map to find the Threat Extraction
// keys. Entries are plain values; a loaded map is never changed afterwards.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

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

namespace policy {

// Key asked for under /policy/ to its entry.
using URLResolverMap = std::map<std::string, defs::PathMappingEntry>;

}  // namespace policy
