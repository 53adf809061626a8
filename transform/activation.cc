/*
 * Answers whether one technology is active in a profile's technology list, as the text "true" or
 * "false". ProfileTechnologyStatus decodes the list through a codec built once, then looks the
 * technology up by id. ZeroPhishingActivationValue asks it about "zero-phishing", while
 * ActivationValue hands its input back untouched.
 */
#include <string>
#include <vector>

#include "transform/transform.h"
#include "utils/json_decode.h"

namespace transform {
namespace {

const utils::JsonCodec<std::vector<ProfileTechnology>>& TechnologyListCodec() {
  // A local static, so the codec is built on the first call and shared by every later call.
  static const utils::JsonCodec<std::vector<ProfileTechnology>> codec = utils::JsonVectorCodec(
      utils::JsonRecord<ProfileTechnology>("ProfileTechnology",
                                           {
                                               utils::JsonField("techId", &ProfileTechnology::TechId),
                                               utils::JsonField("isActive", &ProfileTechnology::IsActive),
                                           })
          .codec());
  return codec;
}

}  // namespace

std::string ProfileTechnologyStatus(const std::string& data, const std::string& tech, const utils::Logger& logger) {
  std::vector<ProfileTechnology> technologies;
  // A single entry of the wrong kind makes the whole list untrustworthy, so
  // any decoding error answers inactive rather than what did decode.
  if (const utils::Error err = utils::DecodeJson(data, TechnologyListCodec(), technologies)) {
    logger.Error("ProfileTechnologyStatus", "Error Unmarshal current scheme: " + err.message());
    return "false";
  }
  // The first entry with a matching id decides; later duplicates are not read.
  for (const ProfileTechnology& t : technologies) {
    if (t.TechId == tech) return t.IsActive ? "true" : "false";
  }
  logger.Error("ProfileTechnologyStatus", "Technology: " + tech + "is not supported by profile");
  return "false";
}

// The second argument and the logger are unused; the input text is the answer as is.
std::string JsonTransformFunc::ActivationValue(const std::string& data, const std::string&, const utils::Logger&) {
  return data;
}

std::string JsonTransformFunc::ZeroPhishingActivationValue(const std::string& data, const std::string&,
                                                           const utils::Logger& logger) {
  return ProfileTechnologyStatus(data, "zero-phishing", logger);
}

}  // namespace transform
