#pragma once

// The reader of the gateway's file-type database, $GWDIR/conf/vtp_file_types.json:
// file types and their tags by uid, for the file-type overrides of a profile
// and for the diagnostics report. The transforms decode the same file into
// fuller records of their own.
//
// Nothing is cached: every load reads the file anew and answers tables that
// belong to the caller, so loads may run in several threads at once. Nothing
// here logs.

#include <map>
#include <string>
#include <vector>

#include "utils/result.h"

namespace utils {

// Tag uids of one file type.
using Slice = std::vector<std::string>;

struct FileType {
  std::string Uid;
  Slice TagUids;  // JSON "tags"
  std::string Description;
};

struct FileTypeTag {
  std::string Uid;
  std::string Description;
};

using FileTypes = std::map<std::string, FileType>;
using FileTypeTags = std::map<std::string, FileTypeTag>;

// The database object as decoded, lists in document order.
struct FileTypesDataObject {
  std::vector<FileType> FileTypes;        // JSON "file_types"
  std::vector<FileTypeTag> FileTypeTags;  // JSON "ft_tags"

  // Tables by uid. Of records sharing a uid the first one in the list wins;
  // a record without a uid goes under "" by the same rule.
  utils::FileTypes NewFileTypes() const;
  utils::FileTypeTags NewFileTypeTags() const;
};

struct FileTypesDb {
  utils::FileTypes FileTypes;
  utils::FileTypeTags FileTypeTags;
};

// Reads GetGWDIR() + "/conf/vtp_file_types.json" and answers the top-level
// file types (not their sub-types) and the tags. Errors, each with an empty
// result: the file's read error (ReadJsonFile has printed it); "No file types
// object in:  /conf/vtp_file_types.json" when data/simplified_tp_dc/data is
// not an object; the decoder's error when a "uid", "tags" or "description"
// holds the wrong kind of value. Other members may hold anything.
Result<FileTypesDb> LoadFileTypesFromJson();

}  // namespace utils
