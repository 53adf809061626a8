/*
 * Decodes the gateway's file-type database into three uid-keyed tables and turns the policy's
 * file-type action items into the flat action object. loadFileTypesFromJson finds the database
 * object, decodes it through FileTypesDataObjectRecord and builds the tables; ReadFileTypesDB
 * keeps one parsed copy per file version. flatFileTypes walks each item's top-level uids to their
 * sub-types, validating each action first and merging repeats with ResolveAction. Every codec and
 * record is a function-local static, built on its first call.
 */
#include "transform/file_types_db.h"

#include <utility>

#include "transform/actions.h"
#include "utils/file.h"
#include "utils/json_raw.h"

namespace transform {
namespace {

// Shared by all three action codecs below, so "action" decodes the same way in each.
const utils::JsonRecord<ActionInfo>& ActionInfoRecord() {
  static const utils::JsonRecord<ActionInfo> record("ActionInfo",
                                                    {
                                                        utils::JsonField("commonAction", &ActionInfo::CommonAction),
                                                        utils::JsonField("sandbox", &ActionInfo::Sandbox),
                                                    });
  return record;
}

// Declared ahead so the sub-type codec inside FileTypeRecord can name it.
const utils::JsonCodec<FileType>& FileTypeCodec();

// Sub-types have the shape of their parent. The forwarding codec captures
// nothing, so the record and the codec do not own each other.
const utils::JsonRecord<FileType>& FileTypeRecord() {
  // Built once by an immediately called lambda, so the helper records stay local to it.
  static const utils::JsonRecord<FileType> record = [] {
    // These lambdas call FileTypeCodec() only while decoding or encoding, never while the record
    // is built, so FileTypeCodec's static initialisation, which builds this record first, never
    // re-enters itself.
    const utils::JsonCodec<FileType> nested{
        "FileType", [](utils::JsonDecoder& d, FileType& out) { FileTypeCodec().decode(d, out); },
        [](utils::JsonWriter& w, const FileType& v) { FileTypeCodec().encode(w, v); }};
    const utils::JsonRecord<FileTypeMagic> magic("FileTypeMagic",
                                                 {
                                                     utils::JsonField("byte_offset", &FileTypeMagic::ByteOffset),
                                                     utils::JsonField("type", &FileTypeMagic::Type),
                                                     utils::JsonField("value", &FileTypeMagic::Value),
                                                 });
    const utils::JsonRecord<FileTypeMetaData> meta("FileTypeMetaData",
                                                   {
                                                       utils::JsonField("ft_id", &FileTypeMetaData::FileTypeId),
                                                       utils::JsonField("magic", &FileTypeMetaData::Magic, magic),
                                                   });
    // sub_file_types decodes through the forwarding codec, so each level of sub-types has this
    // same shape.
    return utils::JsonRecord<FileType>("FileType",
                                       {
                                           utils::JsonField("uid", &FileType::Uid),
                                           utils::JsonField("description", &FileType::Description),
                                           utils::JsonField("extensions", &FileType::Extensions),
                                           utils::JsonField("sub_file_types", &FileType::SubFileTypes, nested),
                                           utils::JsonField("tags", &FileType::TagUids),
                                           utils::JsonField("meta_data", &FileType::MetaData, meta),
                                       });
  }();
  return record;
}

const utils::JsonCodec<FileType>& FileTypeCodec() {
  // Whichever function is called first, the record always exists before this codec is made from
  // it.
  static const utils::JsonCodec<FileType> codec = FileTypeRecord().codec();
  return codec;
}

template <typename T>
void AddFirst(std::map<std::string, T>& table, const T& record) {
  table.emplace(record.Uid, record);  // emplace keeps an earlier entry
}

// Two blanks before the path, kept as written: callers and readers of the
// log match it.
constexpr char kNoFileTypesObject[] = "No file types object in:  /conf/vtp_file_types.json";

}  // namespace

// For example, Block with sandbox true is a common action but is not in the true list, so it
// answers "action is not supported".
utils::Error ActionInfo::Validate() const {
  // The name check comes first; the sandbox lookup with at() cannot throw, because both flag
  // values are keys.
  if (commonActions.find(CommonAction) == commonActions.end()) {
    return utils::Error("action is not a common action: " + CommonAction);
  }
  if (!utils::Contains(sandboxActions.at(Sandbox), CommonAction)) return utils::Error("action is not supported");
  return {};
}

// at() throws std::out_of_range for a name outside commonActions, hence the Validate precondition.
void ActionInfo::ResolveAction(const ActionInfo& other) {
  // Inspect (rank 2, sandbox true) merged with Block (rank 0): 0 < 2, so the name becomes Block
  // and the sandbox flag is then cleared.
  if (commonActions.at(other.CommonAction) < commonActions.at(CommonAction)) {
    CommonAction = other.CommonAction;
  }
  const int rank = commonActions.at(CommonAction);
  // Either side's sandbox flag carries over when the merged name inspects: Inspect with sandbox
  // true plus InspectAndClean without gives InspectAndClean with sandbox true.
  if (rank == commonActions.at("Inspect") || rank == commonActions.at("InspectAndClean")) {
    Sandbox = Sandbox || other.Sandbox;
  } else {
    Sandbox = false;
  }
}

FileTypes FileTypesDataObject::NewFileTypes() const {
  transform::FileTypes table;
  for (const FileType& t : FileTypes) AddFirst(table, t);
  return table;
}

// If a sub-type uses uid X and a later top-level type also uses X, the sub-type's record is the
// one kept here.
FileTypes FileTypesDataObject::NewFlattedFileTypes() const {
  transform::FileTypes table;
  for (const FileType& t : FileTypes) {
    AddFirst(table, t);
    // A repeated top-level uid still brings its own sub-types.
    for (const FileType& sub : t.SubFileTypes) AddFirst(table, sub);
  }
  return table;
}

FileTypeTags FileTypesDataObject::NewFileTypeTags() const {
  transform::FileTypeTags table;
  for (const FileTypeTag& t : FileTypeTags) AddFirst(table, t);
  return table;
}

std::optional<std::vector<std::string>> FileTypesDB::ResolveExtensionsByUid(const std::string& uid) const {
  const auto it = FlatFileTypes.find(uid);
  if (it == FlatFileTypes.end()) return std::vector<std::string>{};
  // A found record hands back its optional as is, so one with no extensions stays none, unlike an
  // absent uid.
  return it->second.Extensions;
}

std::string FileTypesDB::ResolveFileTypeIdByUid(const std::string& uid) const {
  const auto it = FlatFileTypes.find(uid);
  // A found record prints its int32 id with std::to_string, so 42 becomes "42".
  if (it == FlatFileTypes.end()) return "0";
  return std::to_string(it->second.MetaData.FileTypeId);
}

// Looks only in the top-level table, so a sub-type's own uid finds nothing, even though
// FlatFileTypes holds it.
std::vector<std::string> FileTypesDB::ResolveUidsByFileType(const std::string& uid) const {
  std::vector<std::string> uids;
  const auto it = FileTypes.find(uid);
  if (it == FileTypes.end()) return uids;
  for (const FileType& sub : it->second.SubFileTypes) uids.push_back(sub.Uid);
  return uids;
}

utils::Result<FileTypesDB> loadFileTypesFromJson(const std::string& file_types_json) {
  // Walks the three keys in order; any other kind found there, or nothing, counts as no database.
  const utils::SearchResult found = utils::SearchJsonPath(file_types_json, {"data", "simplified_tp_dc", "data"});
  if (found.kind != utils::ValueKind::kObject) return {{}, utils::Error(kNoFileTypesObject)};
  FileTypesDataObject object;
  // Any field of the wrong kind fails the whole load; no partial database is returned.
  if (utils::Error err = utils::DecodeJson(found.value, FileTypesDataObjectRecord(), object)) {
    return {{}, std::move(err)};
  }
  return {{object.NewFileTypes(), object.NewFlattedFileTypes(), object.NewFileTypeTags()}, {}};
}

utils::Result<std::shared_ptr<const ParsedFileTypesDB>> ReadFileTypesDB(const std::string& path) {
  // Built on the first call, with ReadJsonFile as the reader and loadFileTypesFromJson as the
  // parser; every later call shares it.
  static utils::ParsedFileCache<FileTypesDB> cache([](const std::string& file) { return utils::ReadJsonFile(file); },
                                                   loadFileTypesFromJson);
  return cache.Get(path);
}

utils::Result<std::map<std::string, ActionObject>> flatFileTypes(const std::vector<ProfileFTActionItem>& items,
                                                                 const FileTypesDB& db) {
  std::map<std::string, ActionObject> result;
  for (const ProfileFTActionItem& item : items) {
    // Validating before any lookup means every action stored or merged below has passed Validate,
    // which ResolveAction's at() calls need.
    if (utils::Error err = item.Action.Validate()) return {{}, std::move(err)};
    for (const std::string& uid : item.Uids) {
      // A uid that is not top-level, or one with no sub-types, adds nothing.
      for (const std::string& sub_uid : db.ResolveUidsByFileType(uid)) {
        const auto held = result.find(sub_uid);
        if (held != result.end()) {
          // A sub-type reached again, by the same or a later item, merges actions: Inspect with
          // sandbox, then Block, gives Block without sandbox.
          held->second.Action.ResolveAction(item.Action);
        } else {
          // On first reach the extensions and id come from the flat table, and the action from
          // this item.
          result.emplace(sub_uid, ActionObject{db.ResolveExtensionsByUid(sub_uid), db.ResolveFileTypeIdByUid(sub_uid),
                                               item.Action});
        }
      }
    }
  }
  return {std::move(result), {}};
}

// "uid" holds a list; each entry names a top-level type.
const utils::JsonCodec<std::vector<ProfileFTActionItem>>& ProfileFTActionItemsCodec() {
  static const utils::JsonCodec<std::vector<ProfileFTActionItem>> codec =
      utils::JsonVectorCodec(utils::JsonRecord<ProfileFTActionItem>(
                                 "ProfileFTActionItem",
                                 {
                                     utils::JsonField("uid", &ProfileFTActionItem::Uids),
                                     utils::JsonField("action", &ProfileFTActionItem::Action, ActionInfoRecord()),
                                 })
                                 .codec());
  return codec;
}

// Decodes and encodes the flat action object, keyed by sub-type uid, with "ft_id" as decimal text.
const utils::JsonCodec<std::map<std::string, ActionObject>>& ActionObjectsCodec() {
  static const utils::JsonCodec<std::map<std::string, ActionObject>> codec = utils::JsonMapCodec(
      utils::JsonRecord<ActionObject>("ActionObject",
                                      {
                                          utils::JsonField("extensions", &ActionObject::Extensions),
                                          utils::JsonField("ft_id", &ActionObject::FileTypeId),
                                          utils::JsonField("action", &ActionObject::Action, ActionInfoRecord()),
                                      })
          .codec());
  return codec;
}

const utils::JsonCodec<FileTypeActionsListType>& FileTypeActionsListCodec() {
  static const utils::JsonCodec<FileTypeActionsListType> codec =
      utils::JsonMapCodec(utils::JsonRecord<FileTypeActionStructType>(
                              "FileTypeActionStructType",
                              {
                                  utils::JsonField("extensions", &FileTypeActionStructType::Extensions),
                                  utils::JsonField("action", &FileTypeActionStructType::Action, ActionInfoRecord()),
                              })
                              .codec());
  return codec;
}

// file_types uses FileTypeRecord, so nested sub-types decode too; the tag record lives only inside
// this builder.
const utils::JsonRecord<FileTypesDataObject>& FileTypesDataObjectRecord() {
  static const utils::JsonRecord<FileTypesDataObject> record = [] {
    const utils::JsonRecord<FileTypeTag> tag("FileTypeTag",
                                             {
                                                 utils::JsonField("uid", &FileTypeTag::Uid),
                                                 utils::JsonField("displayName", &FileTypeTag::DisplayName),
                                                 utils::JsonField("tag", &FileTypeTag::Tag),
                                             });
    return utils::JsonRecord<FileTypesDataObject>(
        "FileTypesDataObject", {
                                   utils::JsonField("file_types", &FileTypesDataObject::FileTypes, FileTypeRecord()),
                                   utils::JsonField("ft_tags", &FileTypesDataObject::FileTypeTags, tag),
                               });
  }();
  return record;
}

}  // namespace transform
