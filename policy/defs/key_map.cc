/*
 * Builds the JSON field table for PathMappingEntry once, in a function-local static that C++
 * initialises only once even across threads. Each JSON key is bound to the member it fills.
 */
#include "policy/defs/key_map.h"

namespace defs {

const utils::JsonRecord<PathMappingEntry>& PathMappingEntryRecord() {
  static const utils::JsonRecord<PathMappingEntry> record(
      "PathMappingEntry", {
                              utils::JsonField("path", &PathMappingEntry::Path),
                              utils::JsonField("default", &PathMappingEntry::DefValue),
                              utils::JsonField("file", &PathMappingEntry::Filename),
                              utils::JsonField("localSetPath", &PathMappingEntry::LocalSetPath),
                              utils::JsonField("jsonTransformFuncName", &PathMappingEntry::TransformCB),
                          });
  return record;
}

}  // namespace defs
