#pragma once

// The file-type transforms' own view of the gateway's file-type database and
// of the policy's file-type action list, and the flat file-type action
// object built from the two.
//
// The service core's reader (utils/file_types.h) keeps only what the profile
// overrides and the report need; the flat object also needs each sub-type's
// extensions and numeric id, so the transforms decode the same file into
// fuller records here, with stricter demands on every field they decode.
//
// Nothing here logs. The only state is the one parsed copy of the database
// file that ReadFileTypesDB keeps (shared, never changed); every other value
// belongs to its caller, so all functions may run in several threads at once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/file_snapshot.h"
#include "utils/json_decode.h"
#include "utils/result.h"
#include "utils/slice.h"

namespace transform {

using utils::Slice;

// The action that one file-type action item gives its file types.
struct ActionInfo {
  std::string CommonAction;  // JSON "commonAction"
  bool Sandbox = false;      // JSON "sandbox"

  // An error unless CommonAction is a common action allowed with Sandbox:
  // "action is not a common action: <name>", "action is not supported".
  utils::Error Validate() const;
  // Merges other into this action: the stronger name wins (this one on a
  // tie), and the sandbox flag survives only on an inspecting action. Both
  // actions must have passed Validate.
  void ResolveAction(const ActionInfo& other);
};

// One item of the policy's file-type action list.
struct ProfileFTActionItem {
  std::vector<std::string> Uids;  // JSON "uid", a list despite the name
  ActionInfo Action;              // JSON "action"
};

// One member of the flat file-type action object.
struct ActionObject {
  // None (written null) when the database record has no extensions.
  std::optional<std::vector<std::string>> Extensions;  // JSON "extensions"
  std::string FileTypeId;                              // JSON "ft_id", decimal
  ActionInfo Action;                                   // JSON "action"
};

struct FileTypeMagic {
  std::string ByteOffset;  // JSON "byte_offset"
  std::string Type;        // JSON "type"
  std::string Value;       // JSON "value"
};

struct FileTypeMetaData {
  int32_t FileTypeId = 0;            // JSON "ft_id"
  std::vector<FileTypeMagic> Magic;  // JSON "magic"
};

struct FileType {
  std::string Uid;                                     // JSON "uid"
  std::string Description;                             // JSON "description"
  std::optional<std::vector<std::string>> Extensions;  // JSON "extensions"
  std::vector<FileType> SubFileTypes;                  // JSON "sub_file_types"
  Slice TagUids;                                       // JSON "tags"
  FileTypeMetaData MetaData;                           // JSON "meta_data"
};

struct FileTypeTag {
  std::string Uid;          // JSON "uid"
  std::string DisplayName;  // JSON "displayName"
  std::string Tag;          // JSON "tag"
};

using FileTypes = std::map<std::string, FileType>;
using FileTypeTags = std::map<std::string, FileTypeTag>;

// The database object as decoded, lists in document order.
struct FileTypesDataObject {
  std::vector<FileType> FileTypes;        // JSON "file_types"
  std::vector<FileTypeTag> FileTypeTags;  // JSON "ft_tags"

  // In all three tables the first record with a uid, in document order, wins.
  // The top-level types.
  transform::FileTypes NewFileTypes() const;
  // The top-level types and their direct sub-types, each top-level record
  // before its own sub-types.
  transform::FileTypes NewFlattedFileTypes() const;
  transform::FileTypeTags NewFileTypeTags() const;
};

struct FileTypesDB {
  transform::FileTypes FileTypes;
  transform::FileTypes FlatFileTypes;
  transform::FileTypeTags FileTypeTags;

  // The extensions of the FlatFileTypes record of uid; an empty list when
  // uid is absent.
  std::optional<std::vector<std::string>> ResolveExtensionsByUid(const std::string& uid) const;
  // The decimal id of the FlatFileTypes record of uid; "0" when absent.
  std::string ResolveFileTypeIdByUid(const std::string& uid) const;
  // The uids of the direct sub-types of the top-level type uid, in document
  // order; empty when uid is not a top-level type.
  std::vector<std::string> ResolveUidsByFileType(const std::string& uid) const;
};

// The database held at data/simplified_tp_dc/data of file_types_json.
// Errors: "No file types object in:  /conf/vtp_file_types.json" when no
// object is there; the decoder's error when any decoded field, at any depth,
// holds a value of the wrong kind.
utils::Result<FileTypesDB> loadFileTypesFromJson(const std::string& file_types_json);

using ParsedFileTypesDB = utils::ParsedFileCache<FileTypesDB>::Parsed;

// The database of the file at path, as loadFileTypesFromJson gives it, parsed
// once per version of the file (device, inode, size, modification and change
// times; utils/file_snapshot.h) and shared: a large database is not parsed
// again for every request, and a changed file is seen at the next one. The
// read's error (ReadJsonFile has printed it) comes with no copy; the load's
// error is the copy's error.
utils::Result<std::shared_ptr<const ParsedFileTypesDB>> ReadFileTypesDB(const std::string& path);

// The flat file-type action object of items over db: one member per
// sub-type that an item reaches through a listed top-level type, with the
// actions of every item that reaches it merged. Errors: the first invalid
// action (nothing built before it is kept).
utils::Result<std::map<std::string, ActionObject>> flatFileTypes(const std::vector<ProfileFTActionItem>& items,
                                                                 const FileTypesDB& db);

// The flat object as the read-back transforms of emulation and extraction
// see it: "ft_id" is not read there, so it may be of any kind.
struct FileTypeActionStructType {
  std::vector<std::string> Extensions;  // JSON "extensions"
  ActionInfo Action;                    // JSON "action"
};
using FileTypeActionsListType = std::map<std::string, FileTypeActionStructType>;

// Codecs shared by the transforms; built once, safe from any thread.
const utils::JsonCodec<std::vector<ProfileFTActionItem>>& ProfileFTActionItemsCodec();
const utils::JsonCodec<std::map<std::string, ActionObject>>& ActionObjectsCodec();
const utils::JsonCodec<FileTypeActionsListType>& FileTypeActionsListCodec();
const utils::JsonRecord<FileTypesDataObject>& FileTypesDataObjectRecord();

// What the transforms log when the policy's flat action object does not
// decode. The quote is never closed; kept as written: readers of the log
// match it.
inline constexpr char kActionsUndecodable[] = "Error Unmarshal 'policy/policy_file_types_actions";

}  // namespace transform
