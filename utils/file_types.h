#pragma once

// The reader of the gateway's file-type database, $GWDIR/conf/vtp_file_types.json:
// file types and their tags by uid, for the file-type overrides of a profile
// and for the diagnostics report. The transforms decode the same file into
// fuller records of their own.
//
// The file can be large and is read on every reload and report, so one
// parsed copy is kept per version of the file (device, inode, size,
// modification and change times; see utils/file_snapshot.h): a changed file
// is read again at the next load. The copy is shared and never changed, so
// loads may run in several threads at once. Nothing here logs.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/paths.h"
#include "utils/result.h"
#include "utils/slice.h"

namespace utils {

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

// The top-level file types (not their sub-types) and the tags of
// $GWDIR/conf/vtp_file_types.json (GWDIR from paths) as the file is now; never null.
// Errors, each with an empty database: the file's read error (ReadJsonFile
// has printed it); "No file types object in:  /conf/vtp_file_types.json" when
// data/simplified_tp_dc/data is not an object; the decoder's error when a
// "uid", "tags" or "description" holds the wrong kind of value. Other members
// may hold anything.
Result<std::shared_ptr<const FileTypesDb>> LoadFileTypesFromJson(const ProductPaths& paths);

}  // namespace utils
