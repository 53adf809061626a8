/*
 * Rebuilds the anti-virus file-type object from the policy's flat file-type actions.
 * AvFileTypesTransform decodes the current object, keyed by numeric file-type id.
 * TransformedFtForAv then fetches the flat action object from this service, turns each member's
 * common action into an anti-virus word and carries over the archive flag held under the same id.
 * The result is encoded with indentation; a decode or encode failure returns param instead.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "transform/actions.h"
#include "transform/file_types_db.h"
#include "transform/transform.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/loopback_client.h"

namespace transform {

// One entry of the anti-virus file-type object, keyed by numeric file-type id.
struct AvFileTypeValue {
  std::string Action;                   // JSON "action"
  bool Archive = false;                 // JSON "archive"
  std::vector<std::string> Extensions;  // JSON "extensions"
};

namespace {

const utils::JsonCodec<std::map<std::string, AvFileTypeValue>>& AvFileTypesCodec() {
  static const utils::JsonCodec<std::map<std::string, AvFileTypeValue>> codec = utils::JsonMapCodec(
      utils::JsonRecord<AvFileTypeValue>("AvFileTypeValue",
                                         {
                                             utils::JsonField("action", &AvFileTypeValue::Action),
                                             utils::JsonField("archive", &AvFileTypeValue::Archive),
                                             utils::JsonField("extensions", &AvFileTypeValue::Extensions),
                                         })
          .codec());
  return codec;
}

// The policy's flat file-type action object, read back through the
// service's own route so that it is the one an outside client would see.
std::optional<std::map<std::string, ActionObject>> generateFileTypes(const utils::Logger& logger) {
  logger.Debug("msg", "called");
  // A loopback request to this service; on a fetch error no table comes back, and the caller then
  // encodes a result with no members.
  const auto [answer, fetch_err] = utils::GetVexalItem("policy", "policy_file_types_actions");
  if (fetch_err) {
    logger.Error("generateFileTypes", "Error getting policy_file_types_actions: " + fetch_err.message());
    return std::nullopt;
  }
  std::map<std::string, ActionObject> table;
  // A missing answer is handed to the decoder as empty text.
  if (const utils::Error err = utils::DecodeJson(answer.value_or(""), ActionObjectsCodec(), table)) {
    logger.Error("generateFileTypes", std::string(kActionsUndecodable) + ": " + err.message());
    return std::nullopt;
  }
  return table;
}

std::map<std::string, AvFileTypeValue> TransformedFtForAv(const std::map<std::string, AvFileTypeValue>& current,
                                                          const utils::Logger& logger) {
  std::map<std::string, AvFileTypeValue> result;
  const auto fetched = generateFileTypes(logger);
  if (!fetched) return result;
  for (const auto& [uid, object] : *fetched) {
    AvFileTypeValue value;
    // An action name outside the table leaves Action empty; Extensions is never filled here, so it
    // stays an empty list.
    if (const auto word = ftCommonActions.find(object.Action.CommonAction); word != ftCommonActions.end()) {
      value.Action = word->second;
    }
    // For example, a member with ft_id "7" and InspectAndClean, where current "7" is archived,
    // gives "7" with action "scan" and archive true.
    if (const auto held = current.find(object.FileTypeId); held != current.end()) {
      value.Archive = held->second.Archive;
    }
    // Of several sub-types sharing an id the first in uid order is kept.
    result.emplace(object.FileTypeId, std::move(value));
  }
  return result;
}

}  // namespace

std::string JsonTransformFunc::AvFileTypesTransform(const std::string& data, const std::string& param,
                                                    const utils::Logger& logger) {
  logger.Info("AvFileTypesTransform", "called");
  std::map<std::string, AvFileTypeValue> current;
  // An undecodable current object is not rebuilt; param is returned as the answer.
  if (const utils::Error err = utils::DecodeJson(data, AvFileTypesCodec(), current)) {
    logger.Error("AvFileTypesTransform", "Error Unmarshal current profile_av_file_types scheme: " + err.message());
    return param;
  }
  // The same codec writes what it read, so the output has the input's shape.
  auto [text, encode_err] =
      utils::EncodeJson(TransformedFtForAv(current, logger), AvFileTypesCodec(), utils::JsonIndent{});
  if (encode_err) {
    logger.Error("AvFileTypesTransform", encode_err.message());
    return param;
  }
  return text;
}

}  // namespace transform
