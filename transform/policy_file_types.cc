#include <map>
#include <string>
#include <vector>

#include "transform/file_types_db.h"
#include "transform/transform.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"
#include "utils/paths.h"

namespace transform {

std::string JsonTransformFunc::TransformPolicyFileTypesToFlatJson(const std::string& data, const std::string& param,
                                                                  const utils::Logger& logger,
                                                                  const utils::ProductPaths& paths) {
  constexpr char kKey[] = "TransformPolicyFileTypesToFlatJson";
  // Every failure answers param whole: a partial object would hand the
  // read-back transforms actions for only some of the file types.
  std::vector<ProfileFTActionItem> items;
  if (const utils::Error err = utils::DecodeJson(data, ProfileFTActionItemsCodec(), items)) {
    logger.Error(kKey, "Error Unmarshal current defaultFileTypes scheme: " + err.message());
    return param;
  }
  // The database is loaded before any item is looked at, so its errors win.
  const auto [db, read_err] = ReadFileTypesDB(paths.Gw("/conf/vtp_file_types.json"));
  if (read_err) {
    logger.Error(kKey, "Error reading /conf/vtp_file_types.json: " + read_err.message());
    return param;
  }
  if (db->error) {
    logger.Error(kKey, "Error on flatFileTypes: " + db->error.message());
    return param;
  }
  const auto [flat, flat_err] = flatFileTypes(items, db->value);
  if (flat_err) {
    logger.Error(kKey, "Error on flatFileTypes: " + flat_err.message());
    return param;
  }
  auto [text, encode_err] = utils::EncodeJson(flat, ActionObjectsCodec(), utils::JsonIndent{});
  if (encode_err) return param;
  return text;
}

}  // namespace transform
