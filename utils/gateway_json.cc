/*
 * Reads the gateway JSON under the main-system tree into a VtpGatewayConfig that starts at its
 * defaults. The field table is built once, on first use, and shared by every later call.
 */
#include "utils/file.h"
#include "utils/gateway.h"
#include "utils/json_decode.h"

namespace utils {
namespace {

const JsonRecord<VtpGatewayConfig>& VtpGatewayRecord() {
  static const JsonRecord<VtpGatewayConfig> record(
      "VtpGatewayConfig", {
                              JsonField("version", &VtpGatewayConfig::Version),
                              JsonField("is_global_policy_enabled", &VtpGatewayConfig::IsGlobalPolicyEnabled),
                              JsonField("is_trad_policy_enabled", &VtpGatewayConfig::IsTraditionalPolicyEnabled),
                              JsonField("tp_coll", &VtpGatewayConfig::IsTpCollectorEnabled),
                          });
  return record;
}

}  // namespace

Result<VtpGatewayConfig> ReadVtpGatewayJSON(const ProductPaths& paths) {
  const std::string path = paths.Vs0GWDIR() + "/conf/vtp_gw.json";
  VtpGatewayConfig conf;
  auto [text, read_err, opened] = ReadWholeFile(path);
  // A file that cannot be read returns the untouched defaults beside the read error.
  if (read_err) return {conf, read_err};
  // A syntax error leaves conf at its defaults, while type errors keep every field that did
  // decode.
  Error err = DecodeJson(text, VtpGatewayRecord(), conf);
  return {std::move(conf), std::move(err)};
}

}  // namespace utils
