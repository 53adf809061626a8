#include <set>
#include <string>

#include "config/config.h"
#include "transform/file_types_db.h"
#include "transform/transform.h"
#include "utils/json_decode.h"
#include "utils/json_encode.h"
#include "utils/loopback_client.h"

namespace transform {
namespace {

// The extensions that the policy sends to emulation, as the emulation
// engine's object. A fetch or decoding failure is answered as no bytes and
// no error, so that the caller answers empty text rather than its default;
// only an encoding failure is an error.
utils::Result<std::string> getEnabledFileTypes() {
  const utils::Logger logger = config::GetLogger();
  logger.Debug("getEnabledFileTypes", "called");
  const auto [answer, fetch_err] = utils::GetVexalItem("policy", "policy_file_types_actions");
  if (fetch_err) {
    logger.Error("getEnabledFileTypes", "GetVexalItem failed", "error", fetch_err);
    return {};
  }
  FileTypeActionsListType actions;
  if (const utils::Error err = utils::DecodeJson(answer.value_or(""), FileTypeActionsListCodec(), actions)) {
    logger.Error("getEnabledFileTypes", kActionsUndecodable, "error", err);
    return {};
  }
  // The debug records are built only when they are written: this runs for
  // every request of a key that asks for it.
  const bool debug = logger.Enabled(utils::LogLevel::kDebug);
  if (debug) logger.Debug("getEnabledFileTypes", actions.size());
  std::set<std::string> enabled;
  for (const auto& [uid, entry] : actions) {
    if (!entry.Action.Sandbox) continue;
    for (const std::string& extension : entry.Extensions) {
      if (debug) logger.Debug("getEnabledFileTypes", extension + " enabled");
      enabled.insert(extension);
    }
  }
  utils::JsonWriter writer;
  writer.BeginObject();
  for (const std::string& extension : enabled) {
    writer.Key(extension).BeginObject().Key("emulation_location").String("").EndObject();
  }
  writer.EndObject();
  auto out = writer.Finish();
  if (out.error) logger.Error("getEnabledFileTypes", "failed converting output", "error", out.error);
  return out;
}

}  // namespace

std::string JsonTransformFunc::TeGetEnabledFileTypes(const std::string&, const std::string& param,
                                                     const utils::Logger& logger) {
  logger.Debug("TeGetEnabledFileTypes", "called");
  auto [text, err] = getEnabledFileTypes();
  if (err) {
    logger.Error("getEnabledFileTypes", "failed getting te enabled file types, will use default", "error", err);
    return param;
  }
  return text;
}

}  // namespace transform
