#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "transform/transform.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"

namespace transform {

// Entry name to the entry's members.
using ScrubFileTypeInfo = std::map<std::string, std::map<std::string, nlohmann::json>>;

std::string JsonTransformFunc::ScrubFileTypes(const std::string& data, const std::string&,
                                              const utils::Logger& logger) {
  ScrubFileTypeInfo info;
  // Whatever did not decode is simply not carried over: a bad entry still
  // yields one with both new members null.
  (void)utils::DecodeJson(data, utils::DefaultJsonCodec<ScrubFileTypeInfo>(), info);
  nlohmann::json result = nlohmann::json::object();
  for (const auto& [name, entry] : info) {
    nlohmann::json carried = nlohmann::json::object();
    const auto supported = entry.find("is_supported");
    carried["NewIsSupported"] = supported != entry.end() ? supported->second : nlohmann::json();
    const auto description = entry.find("description");
    carried["NewDescription"] = description != entry.end() ? description->second : nlohmann::json();
    result[name] = std::move(carried);
  }
  auto [text, err] = utils::EncodeAny(result, utils::JsonIndent{});
  logger.Info("ScrubFileTypes", "ScrubFileTypes transformation");
  return text;
}

}  // namespace transform
