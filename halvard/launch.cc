#include "halvard/launch.h"

#include <httplib.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "utils/gateway.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/rotating_writer.h"

namespace halvard {
namespace {

// Joins parts with single blanks, as start-up prints its lines.
template <typename... Parts>
void Print(const Parts&... parts) {
  bool first = true;
  ((std::cout << (first ? "" : " ") << parts, first = false), ...);
  std::cout << std::endl;
}

// The current mode and the directories of the last successful reload.
struct CurrentPolicy {
  int mode = 0;
  std::string state_dir, updates_dir;
};

// Seam: the set-file watcher is started here once it exists.
utils::Error StartSetFileWatcher(const std::string& /*global_policy_dir*/) { return {}; }

// Seam: reads the current-policy file; until the policy modes exist every
// readable file means the "NONE" mode.
utils::Result<CurrentPolicy> ReadCurrentPolicyType() {
  const std::string path = utils::GetGWDIR() + "/rez/vexal_current_policy";
  if (!utils::IsPathExists(path).value) return {{}, utils::Error("failed to open " + path)};
  return {{1, "", ""}, {}};
}

// Seam: sends a collector event once the event library bridge exists.
void SendTpCollectorReport(bool /*is_error*/, const std::string& /*text*/) {}

// The listener's error in the form "listen tcp <addr>: <reason>".
std::string ServeHttp(httplib::Server& server, const std::string& address, int port) {
  const std::string where = address + ":" + std::to_string(port);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // instance share the port silently instead of failing to listen.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  if (!server.bind_to_port(address, port)) {
    const int err = errno;
    return "listen tcp " + where + ": bind: " +
           (err != 0 ? utils::ErrnoText(err) : std::string("cannot bind"));
  }
  if (!server.listen_after_bind()) return "accept tcp " + where + ": listener stopped";
  return "http: Server closed";
}

}  // namespace

utils::Logger NewLogger(const std::string& level, const std::string& path) {
  return utils::Logger(std::make_shared<utils::RotatingFileWriter>(path), utils::ParseLogLevel(level));
}

void Launch(const std::string& conf, const std::string& log_level) {
  // 1-2. Configuration: without it there is nothing to serve.
  const std::string conf_path = utils::GetGWDIR() + "/conf/" + conf;
  auto [configuration, conf_err] = config::Load(conf_path);
  if (conf_err || !configuration) {
    Print("Failed to read configurations file (", conf_path, ") reason: ", conf_err.message());
    return;
  }
  config::SetConfiguration(std::move(configuration));
  const config::ConfigJSON file = config::Conf().ConfigFile;

  // 3. Logger.
  config::SetLogger(NewLogger(log_level, utils::GetGWDIR() + "/log/" + file.LogFilePath));
  const utils::Logger logger = utils::BaseLogger();

  // 4-7. Gateway facts: each failure is reported and start-up goes on.
  auto [gw_version, ver_err] = utils::GetGwVersion();
  logger.Info("msg", "start", "gwVer", gw_version);
  if (ver_err) {
    Print("Failed to read gw mt version reason:", ver_err.message());
    logger.Error("msg", "Failed to read gw mt version reason: ", "error", ver_err);
  }
  config::SetGwVersion(gw_version);

  auto [gw_json, gw_err] = utils::ReadVtpGatewayJSON();
  if (gw_err) {
    Print("Failed to read gw api jsn file:", gw_err.message());
    logger.Error("msg", "Failed to read gw api jsn file:", "error", gw_err);
  }
  config::SetGwApiVer(gw_json.Version);
  config::SetIsGlobalPolicyEnabled(gw_json.IsGlobalPolicyEnabled);
  config::SetIsTraditionalPolicyEnabled(gw_json.IsTraditionalPolicyEnabled);
  config::SetIsTpCollectorEnabled(gw_json.IsTpCollectorEnabled);

  auto [packages, pkg_err] = utils::GetZmUpdatePackages();
  if (pkg_err) {
    Print("Failed to read ZmUpdatePackages reason:", pkg_err.message());
    logger.Error("msg", "Failed to read ZmUpdatePackages reason:", "error", pkg_err);
  }
  config::SetZmUpdatePackages(packages);

  const auto stored = config::Conf().ZmUpdatePackages;
  const std::string take = utils::GetVexalTakeNum(stored ? &*stored : nullptr);
  logger.Info("GWDIR", utils::GetGWDIR(), "GlobalPolicyDir", "/rez/global_policy_files/");
  config::SetVexalTakeNum(take);

  // 8. Set-file watcher; a later policy load starts one when this fails.
  if (auto err = StartSetFileWatcher("/rez/global_policy_files/")) {
    Print("tolvane_wrapper.Init failed:", err.message());
    logger.Error("msg", "tolvane_wrapper.Init failed:", "error", err);
  }

  // 9. Current mode.
  auto [current, cur_err] = ReadCurrentPolicyType();
  if (cur_err) {
    Print("Failed to read current policy.");
    return;
  }

  logger.Info("event", "Init Server...");
  httplib::Server server;

  // 15. Serving begins only after the start-up event has been handled.
  SendTpCollectorReport(false, "Launched: " + file.IPAddress + ":" + std::to_string(file.Port));

  // 16. Serve until the listener fails.
  logger.Info("event", ServeHttp(server, file.IPAddress, file.Port));
}

}  // namespace halvard
