/*
 * Loads the file-type database. LoadFileTypesFromJson asks one process-wide ParsedFileCache for
 * the parse of the file, so each version of the file is parsed once. On a new version the cache
 * calls ReadJsonFile and then ParseFileTypesDb. ParseFileTypesDb finds data/simplified_tp_dc/data,
 * decodes it with the record description from DataObjectRecord, and turns its lists into maps by
 * uid through FirstByUid.
 */
#include "utils/file_types.h"

#include <utility>

#include "utils/file.h"
#include "utils/file_snapshot.h"
#include "utils/json_decode.h"
#include "utils/json_raw.h"

namespace utils {
namespace {

constexpr char kFileTypesPath[] = "/conf/vtp_file_types.json";

const JsonRecord<FileTypesDataObject>& DataObjectRecord() {
  // Built once, at first use, and shared; C++ makes the initialization of a static local
  // thread-safe.
  static const JsonRecord<FileTypesDataObject> record = [] {
    const JsonRecord<FileType> file_type("FileType", {
                                                         JsonField("uid", &FileType::Uid),
                                                         JsonField("tags", &FileType::TagUids),
                                                         JsonField("description", &FileType::Description),
                                                     });
    const JsonRecord<FileTypeTag> tag("FileTypeTag", {
                                                         JsonField("uid", &FileTypeTag::Uid),
                                                         JsonField("description", &FileTypeTag::Description),
                                                     });
    return JsonRecord<FileTypesDataObject>("FileTypesDataObject",
                                           {
                                               JsonField("file_types", &FileTypesDataObject::FileTypes, file_type),
                                               JsonField("ft_tags", &FileTypesDataObject::FileTypeTags, tag),
                                           });
  }();
  return record;
}

template <typename T>
std::map<std::string, T> FirstByUid(const std::vector<T>& records) {
  std::map<std::string, T> table;
  for (const T& r : records) table.emplace(r.Uid, r);  // emplace keeps an earlier entry
  return table;
}

}  // namespace

FileTypes FileTypesDataObject::NewFileTypes() const { return FirstByUid(FileTypes); }

FileTypeTags FileTypesDataObject::NewFileTypeTags() const { return FirstByUid(FileTypeTags); }

namespace {

Result<FileTypesDb> ParseFileTypesDb(const std::string& text) {
  const SearchResult found = SearchJsonPath(text, {"data", "simplified_tp_dc", "data"});
  // Any kind of result other than an object fails here, before decoding starts.
  if (found.kind != ValueKind::kObject) {
    // Two blanks before the path, kept as written: callers and readers of the
    // log match it.
    return {{}, Error(std::string("No file types object in:  ") + kFileTypesPath)};
  }
  FileTypesDataObject object;
  // Decodes only the value that SearchJsonPath found, not the whole text.
  if (Error err = DecodeJson(found.value, DataObjectRecord(), object)) return {{}, std::move(err)};
  return {{object.NewFileTypes(), object.NewFileTypeTags()}, {}};
}

}  // namespace

Result<std::shared_ptr<const FileTypesDb>> LoadFileTypesFromJson(const ProductPaths& paths) {
  // The lambda fits ReadJsonFile, whose second parameter has a default, to the one-argument
  // Reader; no cap is passed.
  static ParsedFileCache<FileTypesDb> cache([](const std::string& path) { return ReadJsonFile(path); },
                                            ParseFileTypesDb);
  // One shared empty database answers every error, so callers never get null.
  static const auto empty = std::make_shared<const FileTypesDb>();
  auto [parsed, read_err] = cache.Get(paths.Gw(kFileTypesPath));
  if (read_err) return {empty, std::move(read_err)};
  // A parse error is cached like a value, so an unchanged broken file gives the same error again
  // without another parse.
  if (parsed->error) return {empty, parsed->error};
  // Shares the cached parse's ownership; the copy lives while any caller holds it.
  return {std::shared_ptr<const FileTypesDb>(parsed, &parsed->value), {}};
}

}  // namespace utils
