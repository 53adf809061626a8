#pragma once

// Facts about the gateway that start-up gathers: its version text, the
// gateway JSON with the API version and three feature switches, the installed
// update bundles and the service's own take number among them.

#include <map>
#include <optional>
#include <string>

#include "utils/paths.h"
#include "utils/process.h"
#include "utils/result.h"

namespace utils {

// The decoded gateway JSON ($vs0/conf/vtp_gw.json).
struct VtpGatewayConfig {
  std::string Version = "1.0.0";            // "version"
  bool IsGlobalPolicyEnabled = false;       // "is_global_policy_enabled"
  bool IsTraditionalPolicyEnabled = false;  // "is_trad_policy_enabled"
  bool IsTpCollectorEnabled = false;        // "tp_coll"
};

// One installed update bundle.
struct ZmUpdatePackage {
  std::string Product;  // "product"
  std::string Take;     // "take"
};

// Position in the listing as decimal text ("0", "1", ...) to its bundle.
// Ordered bytewise, as the report writes it.
using ZmUpdatePackages = std::map<std::string, ZmUpdatePackage>;

// The command lines of the two gateway queries, run through ExecBashCmd
// (bench/ times them alone).
inline constexpr char kGwVersionCommand[] = "$ZMDIR/bin/zmprod_util ZMPROD_GetVerText zmshared";
inline constexpr char kZmUpdatesCommand[] = "zminfo -y ZMupdates || true";

// The gateway version text from zmprod_util, trimmed; empty text and the
// error when the command fails.
Result<std::string> GetGwVersion(CommandRunner& runner = SystemRunner());

// The gateway JSON (paths' main-system tree, /conf/vtp_gw.json) with its
// defaults; the record is usable beside any error.
Result<VtpGatewayConfig> ReadVtpGatewayJSON(const ProductPaths& paths);

// The installed update bundles parsed from "zminfo -y ZMupdates"; no table
// (nullopt) when the listing could not be run.
Result<std::optional<ZmUpdatePackages>> GetZmUpdatePackages(CommandRunner& runner = SystemRunner());

// The take of the bundle "BUNDLE_TOVIK_QUELLOT" in packages, "N/A" when there
// is none. Never fails.
std::string GetVexalTakeNum(const ZmUpdatePackages* packages);

}  // namespace utils
